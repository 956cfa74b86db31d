/*
 * Checks each request's headers before it is routed. The Host header must name one of this
 * daemon's addresses with its port. A state-changing request with an Origin header must come from
 * one of those addresses. Bodies must have a Content-Length within the limit for their kind, be
 * sent unchunked, and carry the media type for their route: octet-stream for firmware uploads,
 * JSON for the rest. The first failed check is returned as an error; no error means the request
 * may proceed.
 */
#include "RequestGuard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vexad {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "application/json; charset=utf-8" -> "application/json"
std::string mediaType(const std::string& contentType) {
    // Everything from the first ';' on is dropped, then surrounding spaces, then the text is
    // lowercased.
    auto type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) {
        type.pop_back();
    }
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) {
        type.erase(type.begin());
    }
    return lowered(type);
}

std::vector<std::string> allowedHosts(const GuardSettings& settings) {
    std::vector<std::string> hosts = {"127.0.0.1", "localhost", "[::1]"};
    hosts.insert(hosts.end(), settings.extraHosts.begin(), settings.extraHosts.end());
    for (auto& host : hosts) {
        host = lowered(host) + ":" + std::to_string(settings.port);
    }
    return hosts;
}

// OPTIONS counts as state-changing, so it passes the origin check and then gets 405.
bool changesState(const std::string& method) {
    return method != "GET" && method != "HEAD";
}

} // namespace

bool isFirmwareUpload(const std::string& method, const std::string& path) {
    constexpr std::string_view prefix = "/api/v1/devices/";
    constexpr std::string_view suffix = "/firmware";
    // The length test needs at least one character between prefix and suffix, so
    // "/api/v1/devices//firmware" (25 characters) does not match.
    return method == "POST" && path.size() > prefix.size() + suffix.size() &&
           path.compare(0, prefix.size(), prefix) == 0 &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<ApiError> checkRequest(const RequestFacts& request, const GuardSettings& settings) {
    const auto hosts = allowedHosts(settings);
    // A missing Host header is refused just like a wrong one.
    if (!request.host ||
        std::find(hosts.begin(), hosts.end(), lowered(*request.host)) == hosts.end()) {
        return ApiError(403, "forbidden-host",
                        fmt::format("the Host \"{}\" is not this daemon's address; use "
                                    "http://{}/",
                                    request.host.value_or(""), hosts.front()),
                        {{"host", request.host.value_or("")}});
    }
    if (!changesState(request.method)) {
        return std::nullopt;
    }
    // A request without an Origin header passes this check.
    if (request.origin) {
        const auto origin = lowered(*request.origin);
        const bool own = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
            return origin == "http://" + host;
        });
        if (!own) {
            return ApiError(
                403, "forbidden-origin",
                fmt::format("requests from {} may not change anything here", *request.origin),
                {{"origin", *request.origin}});
        }
    }
    if (request.method == "OPTIONS") {
        return ApiError(405, "method-not-allowed", "this daemon grants no cross-origin access");
    }
    const bool firmware = isFirmwareUpload(request.method, request.path);
    const std::string wanted = firmware ? "application/octet-stream" : "application/json";
    const std::size_t limit = firmware ? settings.firmwareBodyLimit : settings.jsonBodyLimit;
    // Any Transfer-Encoding header gives 411, whatever its value.
    if (request.transferEncoding) {
        return ApiError(411, "length-required",
                        "send the body with a Content-Length, not in chunks");
    }
    std::size_t length = 0;
    if (request.contentLength) {
        const auto& text = *request.contentLength;
        // An empty or overflowing length becomes SIZE_MAX, which exceeds any limit and is reported
        // as "too many". Trailing text such as "12abc" gives 400.
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (text.empty() || ec == std::errc::result_out_of_range) {
            length = SIZE_MAX;
        } else if (ec != std::errc() || ptr != text.data() + text.size()) {
            return ApiError(400, "bad-request", "the Content-Length is not a number");
        }
    }
    if (length > limit) {
        return ApiError(
            413, "body-too-large",
            fmt::format("the body is {} bytes; this request takes at most {} bytes",
                        length == SIZE_MAX ? std::string("too many") : std::to_string(length),
                        limit),
            {{"limit", limit}});
    }
    // A DELETE without a body needs no Content-Type.
    if (length == 0 && request.method == "DELETE") {
        return std::nullopt;
    }
    // Only state-changing requests reach this check; GET and HEAD returned earlier.
    if (!request.contentType || mediaType(*request.contentType) != wanted) {
        return ApiError(415, "unsupported-media-type",
                        fmt::format("the body must be {} (Content-Type), not \"{}\"", wanted,
                                    request.contentType.value_or("")),
                        {{"expected", wanted}});
    }
    return std::nullopt;
}

} // namespace vexad
