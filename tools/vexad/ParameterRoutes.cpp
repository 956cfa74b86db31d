/*
 * Reads and writes device parameters. GET returns the parameters under an optional key prefix as
 * one JSON object, in catalogue order. PATCH takes a JSON object of key to value and applies all
 * assignments through the library under the device lock. It then publishes whatever reached the
 * device, whether the call succeeded or failed, and answers with the new value of each setting.
 */
#include "ApiError.h"
#include "DeviceRequests.h"
#include "HttpExchange.h"
#include "RouteTable.h"

#include <VexaHost/DeviceSession.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/SettingAssignment.h>

#include <fmt/format.h>
#include <httplib.h>

namespace vexad {

namespace {

// Every refused assignment, each with its key: 404 when every key is unknown, else 400.
ApiError refusedAssignments(const vexa::host::Error& error, std::size_t given) {
    // Each refusal keeps its own JSON, so the client sees every bad key at once and not only the
    // first.
    nlohmann::json errors = nlohmann::json::array();
    bool onlyUnknownKeys = true;
    for (const auto& refusal : error.causes()) {
        // For example, two unknown keys give 404, while one unknown key plus one value out of
        // range gives 400. The caller passes only errors that have causes.
        onlyUnknownKeys = onlyUnknownKeys && refusal.code() == vexa::host::ErrorCode::KeyNotFound;
        errors.push_back(vexa::host::errorJson(refusal));
    }
    return ApiError(
        onlyUnknownKeys ? 404 : 400, onlyUnknownKeys ? "key-not-found" : "invalid-params",
        fmt::format("{} of {} value(s) refused; nothing was written", error.causes().size(), given),
        {{"errors", errors}});
}

} // namespace

void addParameterRoutes(httplib::Server& server, DeviceHub& devices) {
    server.Get(R"(/api/v1/devices/([^/]+)/params)", [&devices](const httplib::Request& req,
                                                               httplib::Response& res) {
        guarded(res, [&] {
            const auto worker = requireDevice(devices, req.matches[1]);
            const auto prefix = req.has_param("prefix") ? req.get_param_value("prefix") : "";
            const auto lock = worker->lock();
            const auto session = requireParameters(*worker);
            const auto params = vexa::host::parametersUnder(*session, prefix);
            // The result of the call below is discarded; it matters only for the error it raises.
            // If it raises nothing, the answer is an empty object.
            if (params.empty()) {
                // Name the nearest keys, as for an unknown key.
                vexa::host::parameterOf(*session, prefix);
            }
            // Catalogue order, which a JSON object keeps when it is written out in
            // order.
            std::string body = "{";
            // The object is built by hand. A comma goes before every member but the first; the
            // size test works because the body starts as "{".
            for (const auto& param : params) {
                if (body.size() > 1) {
                    body += ',';
                }
                body += dumpJson(std::string(param.key()));
                body += ':';
                body += dumpJson(vexa::host::parameterJson(param));
            }
            body += '}';
            sendJson(res, 200, body);
        });
    });

    server.Patch(R"(/api/v1/devices/([^/]+)/params)", [&devices](const httplib::Request& req,
                                                                 httplib::Response& res) {
        guarded(res, [&] {
            const auto worker = requireDevice(devices, req.matches[1]);
            // The body is parsed and checked before the lock, so malformed input never holds up
            // the device.
            const auto body = parseBody(req);
            if (!body.is_object() || body.empty()) {
                throw ApiError(400, "bad-json",
                               "the body must be a JSON object of key -> value, "
                               "{\"/input/xlr1/gain\": 24}");
            }
            std::vector<vexa::host::Assignment> assignments;
            // nlohmann::json keeps object keys sorted, so the assignments follow key order, not
            // their order in the body. For duplicate keys, the parser keeps the last value.
            for (const auto& [key, value] : body.items()) {
                assignments.push_back({key, value});
            }
            const auto lock = worker->lock();
            const auto session = requireParameters(*worker);
            vexa::host::AssignmentReport report;
            try {
                report = vexa::host::applyAssignments(*session, worker->device(), assignments);
            } catch (const vexa::host::Error& e) {
                // What did reach the device (or was read from it) is every client's news.
                worker->publishChanges();
                // Errors without per-key causes are rethrown unchanged, for guarded() to map.
                if (e.causes().empty()) {
                    throw;
                }
                // body.size() is the number of keys sent, so the message reads, for example, "1 of
                // 3 value(s) refused".
                throw refusedAssignments(e, body.size());
            } catch (...) {
                worker->publishChanges();
                throw;
            }
            worker->publishChanges();
            // When nothing was written, the answer is the library's message instead of an object
            // of settings.
            if (!report.written) {
                sendJson(res, 200,
                         dumpJson({{"written", false}, {"message", vexa::host::kNothingWritten}}));
                return;
            }
            std::string answer = "{";
            for (const auto& setting : report.settings) {
                if (answer.size() > 1) {
                    answer += ',';
                }
                answer += dumpJson(std::string(setting.param.key())) + ':';
                // For a setting the device cannot read back, the answer echoes the value sent
                // instead of a value read from the device.
                answer += setting.param.isReadable()
                              ? dumpJson(vexa::host::parameterJson(setting.param))
                              : dumpJson({{"key", std::string(setting.param.key())},
                                          {"sent", vexa::host::valueJson(setting.value)}});
            }
            answer += '}';
            sendJson(res, 200, answer);
        });
    });
}

} // namespace vexad
