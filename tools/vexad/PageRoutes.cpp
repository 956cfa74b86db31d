/*
 * Serves the built-in web interface for any GET path. An unknown path gets a 404 JSON error, and
 * HTML pages also get a Content-Security-Policy.
 */
#include "ApiError.h"
#include "DeviceRequests.h"
#include "HttpExchange.h"
#include "RouteTable.h"
#include "WebAssets.h"

#include <fmt/format.h>
#include <httplib.h>

namespace vexad {

void addPageRoutes(httplib::Server& server) {
    // The web interface: the built-in files and nothing else.
    server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
        const auto* asset = findWebAsset(req.path);
        if (asset == nullptr) {
            sendError(res, ApiError(404, "not-found", fmt::format("nothing at {}", req.path),
                                    {{"path", req.path}}));
            return;
        }
        // rfind with position 0 is a prefix test, so "text/html; charset=utf-8" also gets the
        // policy.
        if (asset->contentType.rfind("text/html", 0) == 0) {
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'; "
                           "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        }
        res.status = 200;
        // The asset's views are copied into owned strings, because set_content takes a std::string
        // body and a C string type.
        res.set_content(std::string(asset->body), std::string(asset->contentType).c_str());
    });
}

} // namespace vexad
