/*
 * Holds the response helpers every route uses. These set security headers, write JSON bodies and
 * errors, read headers and flag parameters, and parse JSON bodies. guarded() wraps each handler so
 * that any exception it raises ends as a JSON error answer with a status.
 */
#include "HttpExchange.h"

#include <VexaHost/Error.h>

#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

namespace vexad {

namespace {

constexpr const char* kJson = "application/json";

} // namespace

void addCommonHeaders(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
}

void sendJson(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, kJson);
}

void sendError(httplib::Response& res, const ApiError& error) {
    sendJson(res, error.status(), dumpJson(error.body()));
}

std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ApiError is caught first so that its own status and code stand. Library errors are mapped by
// apiErrorOf, and any other exception becomes a logged 500.
void guarded(httplib::Response& res, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const ApiError& e) {
        sendError(res, e);
    } catch (const vexa::host::Error& e) {
        sendError(res, apiErrorOf(e));
    } catch (const std::exception& e) {
        spdlog::error("request failed: {}", e.what());
        sendError(res, ApiError(500, "internal", e.what()));
    }
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) {
        return std::nullopt;
    }
    return req.get_header_value(name);
}

bool flagParam(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) {
        return false;
    }
    const auto value = req.get_param_value(name);
    // An empty value such as ?check= counts as true. ?check=yes falls through to the 400 below.
    if (value == "1" || value == "true" || value.empty()) {
        return true;
    }
    if (value == "0" || value == "false") {
        return false;
    }
    throw ApiError(400, "bad-request", fmt::format("?{}= takes 1 or 0, not \"{}\"", name, value),
                   {{"parameter", name}});
}

nlohmann::json parseBody(const httplib::Request& req) {
    try {
        return nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::parse_error& e) {
        // Only parse errors are turned into 400; other exceptions reach guarded() as 500.
        throw ApiError(400, "bad-json", fmt::format("the body is not JSON: {}", e.what()));
    }
}

} // namespace vexad
