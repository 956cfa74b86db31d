#pragma once

#include <VexaHost/Error.h>
#include <VexaHost/Profile.h>

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vexa::host {

// One setting a profile changes.
struct PlannedChange {
    ORV::SessionAPI::Param param;
    ORV::ParamValue value;
    ORV::ParamValue current; // what the device held when planned
    std::string from;        // as people read it
    std::string to;
};

// A setting of the profile that does not fit the device, and why.
struct SkippedSetting {
    std::string key;
    std::string reason;
};

// What loading a profile onto a device would do.
struct LoadPlan {
    std::vector<PlannedChange> changes;
    std::size_t unchanged = 0;
    std::vector<SkippedSetting> skipped; // in the file, but not applicable to this device
    std::vector<std::string> missing;    // settings of the device the file does not have
};

// The messages that hold the profile settings of `session`, in catalogue order.
std::vector<std::string> profileMessages(const ORV::SessionAPI& session);

// Raises Error (profile-mismatch) when `profile` was saved from another model than the
// device `id`; `source` names the profile in the message.
void checkProfileModel(const ProfileContents& profile, const ORV::OrvaneDeviceID& id,
                       const std::string& source);

// Compares the profile with the values in `session` (read them from the device first). Every
// value of the profile is checked as `vexactl set` checks typed values; one that does not fit
// is skipped with its reason, never planned.
LoadPlan planLoad(const ORV::SessionAPI& session, const ProfileContents& profile);

// Stages the planned values, writes each touched message once and reads it back. Error
// (invalid-value, device-failure) when the device cannot take them.
void applyLoadPlan(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                   const LoadPlan& plan);

// Whether nothing of the profile fits the device: it holds no setting that the device has
// and takes (every one was skipped, or it holds none). Loading it does nothing, which is the
// "nothing to do" verdict, not a failure. A profile whose settings the device holds already
// fits.
bool nothingFits(const LoadPlan& plan);

// {"dryRun", "differences"|"applied": [{key, from, to}], "unchanged", "skipped",
// "notInProfile", "nothingToDo"} and, when nothing fits, "message"; after applying, "to" is
// what the device read back.
nlohmann::json loadPlanJson(const LoadPlan& plan, bool dryRun);

// The verdict of a load in the form of loadPlanJson(), also as a daemon answers it: Error
// (nothing-to-do) with the "skipped" settings when nothing of the profile fits; nothing
// otherwise.
std::optional<Error> loadVerdict(const nlohmann::json& plan);

} // namespace vexa::host
