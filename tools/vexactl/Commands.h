#pragma once

#include "tools/vexactl/DeviceDirectory.h"
#include "tools/vexactl/Output.h"

#include <VexaAPI/VexaAPI.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vexactl {

// What every command works with. `stop` is raised by Ctrl-C; commands that run on watch it.
struct CommandContext {
    Output& output;
    const DeviceDirectory& directory;
    const std::atomic<bool>& stop;
};

// Exit code 1 when a device could not be opened; it is listed all the same, with the reason.
int runList(CommandContext& context);

struct WatchOptions {
    std::size_t count = 0; // stop after this many events; 0: never
    std::optional<std::chrono::milliseconds> timeout;
};
int runWatch(CommandContext& context, const WatchOptions& options);

int runShow(CommandContext& context, const std::string& device, const std::string& prefix,
            ORV::PrintDetailLevel level);
int runGet(CommandContext& context, const std::string& device, const std::string& key);
int runSet(CommandContext& context, const std::string& device, const std::string& key,
           const std::string& value);

struct MetersOptions {
    std::size_t count = 0; // frames; 0: until Ctrl-C
    std::chrono::milliseconds interval{100};
    std::string prefix = "/level";
    bool terminal = false; // redraw the bars in place
};
int runMeters(CommandContext& context, const std::string& device, const MetersOptions& options);

} // namespace vexactl
