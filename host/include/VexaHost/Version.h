#pragma once

#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <optional>
#include <string>
#include <string_view>

namespace vexa::host {

// Versions as every front end shows them: an API version "2.3", a firmware version "2.4.0".
std::string versionText(const ORV::OrvaneDeviceVersionPair& version);
std::string versionText(const ORV::OrvaneDeviceVersionTriple& version);

// "2.3" or "2.03" read as an API version; nothing when the text is not MAJOR.MINOR.
std::optional<ORV::OrvaneDeviceVersionPair> parseVersionText(std::string_view text);

// -1, 0, 1 as a is older than, equal to or newer than b.
int compareVersions(const ORV::OrvaneDeviceVersionTriple& a,
                    const ORV::OrvaneDeviceVersionTriple& b);

} // namespace vexa::host
