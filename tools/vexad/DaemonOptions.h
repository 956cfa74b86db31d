#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vexad {

inline constexpr int kDefaultPort = 7419;
inline constexpr std::size_t kJsonBodyLimit = 1u << 20;      // 1 MiB
inline constexpr std::size_t kFirmwareBodyLimit = 16u << 20; // 16 MiB

// What the command line asks of the daemon.
struct DaemonOptions {
    std::string host = "127.0.0.1";
    int port = kDefaultPort;
    bool simulated = false;
    std::vector<std::string> emulate; // MODEL[@MAJOR.MINOR]
    std::chrono::milliseconds poll{50};
    int verbosity = 0;
    // Write the runtime file through which vexactl finds the daemon.
    bool runtimeFile = true;
};

// "127.0.0.1:7419", "[::1]:8080", "localhost:0" (any free port), "0.0.0.0:7419". Nothing when
// the text is not HOST:PORT.
std::optional<std::pair<std::string, int>> parseListenAddress(const std::string& text);

// The outcome of reading the command line: options to run with, or text to print and an
// exit code (help, version, usage errors).
struct ParsedCommandLine {
    std::optional<DaemonOptions> options;
    std::string message;
    int exitCode = 0;
};
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

} // namespace vexad
