#pragma once

#include "ApiError.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vexad {

// What the daemon checks before it routes a request or reads a byte of its body. Anything on
// the loopback interface can be reached by every web page the user opens, so:
// - the Host must name the daemon itself (127.0.0.1:PORT, localhost:PORT, [::1]:PORT, or the
//   address it was told to listen on): a page of another site that rebinds its DNS name to
//   127.0.0.1 still sends its own name;
// - a request that changes something (any method but GET and HEAD) may carry an Origin only
//   if it is the daemon's own; requests without one (curl, vexactl) pass;
// - such a request's body must be JSON (the firmware upload: application/octet-stream), a
//   type no HTML form can send, and say its length, which must be within the cap.
struct RequestFacts {
    std::string method;
    std::string path;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> contentType;
    std::optional<std::string> contentLength;
    std::optional<std::string> transferEncoding;
};

struct GuardSettings {
    int port = 0;
    // Host names besides the loopback ones that reach the daemon (its listen address).
    std::vector<std::string> extraHosts;
    std::size_t jsonBodyLimit = 1u << 20;      // 1 MiB
    std::size_t firmwareBodyLimit = 16u << 20; // 16 MiB
};

// The refusal for a request that fails a check, or nothing when it may go on.
std::optional<ApiError> checkRequest(const RequestFacts& request, const GuardSettings& settings);

// Whether a request path is a firmware upload (POST /api/v1/devices/SERIAL/firmware).
bool isFirmwareUpload(const std::string& method, const std::string& path);

} // namespace vexad
