#pragma once

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vexa::host {

// A profile: every setting of a device in a JSON file that `load` puts back, on the same
// device or another of its model (docs/profile-format.md describes the format).
inline constexpr const char* kProfileFormat = "vexa-profile";
inline constexpr int kProfileFormatVersion = 1;

// The settings a profile holds: fields of messages that are readable, writable and
// polled (the device's live settings), in catalogue order.
std::vector<ORV::SessionAPI::Param> profileSettings(const ORV::SessionAPI& session);

// A setting's value as a profile stores it: numbers and bools as such, enumerated values
// by name (a value no entry names by number), text as displayed.
nlohmann::ordered_json profileValue(const ORV::SessionAPI::Param& param);

// The profile of an opened device whose settings are fresh in `session`.
nlohmann::ordered_json makeProfile(const ORV::OrvaneDevice& device, const ORV::SessionAPI& session);

// What a file holds, checked: the format name and version, the model and the settings.
struct ProfileContents {
    std::string model;
    std::string api;
    std::string firmware;
    nlohmann::json settings; // object: key -> value
};
// Raises Error (file-error) naming `source` when `text` is not such a profile.
ProfileContents parseProfile(const std::string& text, const std::string& source);

} // namespace vexa::host
