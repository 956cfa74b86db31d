#pragma once

#include "ApiError.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace vexad {

// What every route does with a request and its answer.

// Every answer: never cached, never sniffed into another type, never framed by another site.
void addCommonHeaders(httplib::Response& res);
void sendJson(httplib::Response& res, int status, const std::string& body);
void sendError(httplib::Response& res, const ApiError& error);
// One line of JSON; bytes that are not UTF-8 (device strings) are replaced.
std::string dumpJson(const nlohmann::json& value);
// Runs a handler and turns whatever it raises into a JSON error.
void guarded(httplib::Response& res, const std::function<void()>& handler);
// A request header, when it is there.
std::optional<std::string> header(const httplib::Request& req, const char* name);
// ?NAME=1|0|true|false, or ?NAME alone; 400 bad-request for anything else.
bool flagParam(const httplib::Request& req, const char* name);
// The body as JSON; 400 bad-json when it is not.
nlohmann::json parseBody(const httplib::Request& req);

} // namespace vexad
