#pragma once

#include "Command.h"
#include "DaemonClient.h"
#include "ParameterListing.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexactl {

// The commands as they run through a running vexad: the same checks, the same output and
// the same exit codes as on the devices themselves, with the daemon's device list.

int listThroughDaemon(CommandContext& context, const DaemonClient& daemon);
int watchThroughDaemon(CommandContext& context, const DaemonClient& daemon, std::size_t count,
                       std::optional<std::chrono::milliseconds> timeout);
int showThroughDaemon(CommandContext& context, const DaemonClient& daemon,
                      const std::string& device, const std::string& prefix, ListingLevel level);
int getThroughDaemon(CommandContext& context, const DaemonClient& daemon, const std::string& device,
                     const std::vector<std::string>& keys);
// `assignments`: key and typed text, as given.
int setThroughDaemon(CommandContext& context, const DaemonClient& daemon, const std::string& device,
                     const std::vector<std::pair<std::string, std::string>>& assignments);
int saveThroughDaemon(CommandContext& context, const DaemonClient& daemon,
                      const std::string& device, const std::string& file);
int loadThroughDaemon(CommandContext& context, const DaemonClient& daemon,
                      const std::string& device, const std::string& file, bool dryRun);

} // namespace vexactl
