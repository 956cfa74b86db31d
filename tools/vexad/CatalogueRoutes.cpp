/*
 * Registers two read-only routes that describe the models the library knows, with no device
 * attached. GET /api/v1/catalogue lists each model with its API versions, and GET
 * /api/v1/catalogue/MODEL/VERSION builds a detached session for one version and returns its
 * parameter fields. Both handlers run inside guarded, so an ApiError thrown in one becomes the
 * error answer.
 */
#include "ApiError.h"
#include "DeviceRequests.h"
#include "HttpExchange.h"
#include "RouteTable.h"

#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ParameterText.h>

#include <algorithm>

#include <fmt/format.h>
#include <httplib.h>

namespace vexad {

void addCatalogueRoutes(httplib::Server& server) {
    server.Get("/api/v1/catalogue", [](const httplib::Request&, httplib::Response& res) {
        guarded(res, [&] {
            nlohmann::json models = nlohmann::json::array();
            for (const auto& catalogue : vexa::host::modelCatalogues()) {
                nlohmann::json versions = nlohmann::json::array();
                for (const auto& [version, api] : catalogue.versions) {
                    versions.push_back(vexa::host::versionText(version));
                }
                models.push_back({{"model", std::string(catalogue.model)}, {"versions", versions}});
            }
            sendJson(res, 200, dumpJson({{"models", models}}));
        });
    });

    // The two captures are the model and version path segments, and neither may contain a slash.
    server.Get(R"(/api/v1/catalogue/([^/]+)/([^/]+))", [](const httplib::Request& req,
                                                          httplib::Response& res) {
        guarded(res, [&] {
            const std::string model = req.matches[1];
            const std::string version = req.matches[2];
            const auto* catalogue = vexa::host::findModelCatalogue(model);
            if (catalogue == nullptr) {
                throw ApiError(404, "unknown-model", fmt::format("no model \"{}\"", model),
                               {{"model", model}});
            }
            // Only major and minor are compared, so a request for 2.1 matches the 2.1 entry. Text
            // that does not parse leaves wanted empty, matches nothing and ends in
            // unknown-version.
            const auto wanted = vexa::host::parseVersionText(version);
            const auto it = std::find_if(catalogue->versions.begin(), catalogue->versions.end(),
                                         [&](const auto& entry) {
                                             return wanted && entry.first.major == wanted->major &&
                                                    entry.first.minor == wanted->minor;
                                         });
            if (it == catalogue->versions.end()) {
                throw ApiError(
                    404, "unknown-version",
                    fmt::format("{} has no API version \"{}\"", catalogue->model, version),
                    {{"model", std::string(catalogue->model)}, {"version", version}});
            }
            const auto session = vexa::host::detachedSession(it->first, it->second);
            std::string body = dumpJson({{"model", std::string(catalogue->model)},
                                         {"version", vexa::host::versionText(it->first)}});
            // The dumped object ends in its closing brace. Dropping it lets the keys array be
            // written into the same object, which the final "]}" closes again.
            body.pop_back();
            body += ",\"keys\":[";
            bool first = true;
            // Each parameter is serialized on its own and joined by commas; the first one gets
            // none before it.
            for (const auto& param : session->getParams("")) {
                body += first ? "" : ",";
                first = false;
                body += dumpJson(vexa::host::fieldJson(param));
            }
            body += "]}";
            sendJson(res, 200, body);
        });
    });
}

} // namespace vexad
