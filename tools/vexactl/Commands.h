#pragma once

#include <VexaAPI/OrvaneDeviceConf.h>

#include <cstdio>
#include <optional>

namespace vexactl {

struct GlobalOptions {
    bool json = false;
    bool simulated = false;
};

// The devices the tool looks at: the whole family, and one simulated device per simulated
// model when asked for.
ORV::OrvaneDeviceConf toolConfiguration(const GlobalOptions& options);

// Attached devices with model, identity, mode and versions. Returns the exit code: 1 when a
// device could not be opened (it is still listed, with the reason).
int listCommand(const GlobalOptions& options, std::FILE* out, std::FILE* err);

// Arrivals and removals as they happen, until interrupted or until `count` events.
int watchCommand(const GlobalOptions& options, std::optional<unsigned> count, std::FILE* out);

} // namespace vexactl
