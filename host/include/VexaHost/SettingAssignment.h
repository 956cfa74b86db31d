#pragma once

#include <VexaHost/Error.h>

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vexa::host {

// One setting to change. `value` is a JSON string read as typed text ("24", "POSTVST",
// "on"), or a JSON number or bool of the field's kind.
struct Assignment {
    std::string key;
    nlohmann::json value;
};

// One changed setting: the parameter and the value given. A readable parameter holds what
// the device reported after the write; a write-only one (a trigger) has nothing to read back.
struct AssignedSetting {
    ORV::SessionAPI::Param param;
    ORV::ParamValue value;
};

// Why nothing was written when every value given is a trigger's empty value.
inline constexpr const char* kNothingWritten =
    "nothing sent: every value given is the trigger's empty value";

// What a set of assignments did, in the order given.
struct AssignmentReport {
    std::vector<AssignedSetting> settings;
    // False when nothing was sent: every value given is a trigger's empty value. That is the
    // "nothing to do" verdict, not a failure.
    bool written = true;
};

// Changes settings of an opened device together: every assignment is checked first (the
// key exists, it can be written, the value fits), then the touched messages are read (so
// that only the named fields change), staged, written once each and read back.
// Errors (nothing reaches the device unless every assignment is good):
//  - refused assignments: one Error whose causes() are each refusal in the order given
//    (key-not-found, read-only, invalid-value, each naming its key); its code is that of
//    the first refusal other than key-not-found, else key-not-found;
//  - a value the library refuses while staging: invalid-value naming the key (the staged
//    values are dropped again);
//  - a write the device refuses while it still answers: write-refused (the messages written
//    before it stay written);
//  - reading or writing a message of a device that no longer answers: device-failure.
// The caller holds the device for the whole call; after a failure it should look at the
// session again, since what was read or written before it still happened.
AssignmentReport applyAssignments(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                                  const std::vector<Assignment>& assignments);

} // namespace vexa::host
