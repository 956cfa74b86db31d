/*
 * Builds the daemon's HTTP server on httplib. The constructor copies the body limits and any extra
 * host into the request guard, sizes the thread pool and time-outs, and registers every route.
 * bind() must succeed before serve(), which blocks while listening; stop(), also run by the
 * destructor, ends it. Each request first passes a pre-routing handler that adds common headers
 * and lets checkRequest refuse it before the body is read. Refusals, routing errors and thrown
 * exceptions all leave as ApiError JSON bodies through sendError.
 */
#include "ApiServer.h"

#include "ApiError.h"
#include "HttpExchange.h"
#include "RouteTable.h"

#include <VexaAPI/VexaAPI.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>

namespace vexad {

ApiServer::ApiServer(Settings settings, DeviceHub& devices, EventHub& events)
    : settings_(std::move(settings)), devices_(devices), events_(events),
      server_(std::make_unique<httplib::Server>()) {
    guard_.jsonBodyLimit = settings_.jsonBodyLimit;
    guard_.firmwareBodyLimit = settings_.firmwareBodyLimit;
    const auto& host = settings_.host;
    // Loopback and wildcard addresses add nothing. Any other configured host is added to the
    // guard's hosts, an IPv6 one in brackets: "fe80::1" becomes "[fe80::1]".
    if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "0.0.0.0" &&
        host != "::" && !host.empty()) {
        guard_.extraHosts.push_back(host.find(':') != std::string::npos ? "[" + host + "]" : host);
    }
    const auto threads = settings_.threads;
    // Each request is handled on a pool of the configured number of threads.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A backstop: the guard refuses larger bodies before any byte is read.
    server_->set_payload_max_length(std::max(guard_.jsonBodyLimit, guard_.firmwareBodyLimit));
    // Both are in seconds: idle keep-alive connections close after 5, and a stalled request read
    // fails after 10.
    server_->set_keep_alive_timeout(5);
    server_->set_read_timeout(10);
    defineRoutes();
}

ApiServer::~ApiServer() {
    stop();
}

bool ApiServer::bind(std::string& error) {
    // Port 0 asks for any free port and takes the one returned; an explicit port yields itself on
    // success and -1 on failure.
    const int port =
        settings_.port == 0
            ? server_->bind_to_any_port(settings_.host)
            : (server_->bind_to_port(settings_.host, settings_.port) ? settings_.port : -1);
    if (port <= 0) {
        error = fmt::format("cannot listen on {}:{} (in use, or not an address of this machine)",
                            settings_.host, settings_.port);
        return false;
    }
    // The real port, including one chosen for port 0, goes into the guard that checkRequest is
    // given.
    guard_.port = port;
    return true;
}

void ApiServer::serve() {
    // Blocks until stop(); it relies on bind() having succeeded.
    server_->listen_after_bind();
}

bool ApiServer::serving() const {
    return server_->is_running();
}

void ApiServer::stop() {
    if (server_) {
        server_->stop();
    }
}

void ApiServer::defineRoutes() {
    auto& server = *server_;

    // Runs for every request before routing, so the guard sees each one before any handler or body
    // read.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        addCommonHeaders(res);
        // No compression: on loopback it saves nothing, and the library compresses with
        // brotli at its top quality, which turns the 300 KB of a large device's parameters
        // from a 40 ms answer into a one-second one. The request object is the server's own
        // (not const); dropping the header before the answer is written is all it takes.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        RequestFacts facts{req.method,
                           req.path,
                           header(req, "Host"),
                           header(req, "Origin"),
                           header(req, "Content-Type"),
                           header(req, "Content-Length"),
                           header(req, "Transfer-Encoding")};
        // A refusal is answered here and routing never runs.
        if (auto refusal = checkRequest(facts, guard_)) {
            // The body, if any, is never read: close the connection after the answer.
            res.set_header("Connection", "close");
            sendError(res, *refusal);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            // Fires for error statuses; an answer that already has a body, such as an ApiError
            // from a route, passes through unchanged.
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            if (res.status == 404) {
                sendError(res, ApiError(404, "not-found", fmt::format("nothing at {}", req.path),
                                        {{"path", req.path}}));
            } else if (res.status == 413) {
                sendError(res, ApiError(413, "body-too-large", "the body is too large"));
            } else {
                sendError(res, ApiError(res.status, "bad-request", "the request was refused"));
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    // Anything a handler throws becomes a 500 "internal" answer carrying the exception's message
    // when it has one.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unexpected failure";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            sendError(res, ApiError(500, "internal", what));
        });

    // The API index first, then each resource; the page takes every other path.
    server.Get("/api/v1", [](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200,
                 dumpJson({{"name", "vexad"},
                           {"version", vexaapi_getVersionAsStr()},
                           {"api", 1},
                           {"endpoints",
                            {"GET /api/v1/devices", "GET /api/v1/devices/{serial}",
                             "GET /api/v1/devices/{serial}/params?prefix=/input",
                             "PATCH /api/v1/devices/{serial}/params",
                             "GET /api/v1/devices/{serial}/profile",
                             "PUT /api/v1/devices/{serial}/profile?dry-run=1",
                             "POST /api/v1/devices/{serial}/firmware?check=1",
                             "GET /api/v1/catalogue", "GET /api/v1/catalogue/{model}/{version}",
                             "GET /api/v1/events?meters=all|none|SERIAL,..."}}}));
    });

    // The page routes are added last, after every API route.
    addDeviceRoutes(server, devices_);
    addParameterRoutes(server, devices_);
    addProfileRoutes(server, devices_);
    addFirmwareRoutes(server, devices_);
    addCatalogueRoutes(server);
    addEventRoutes(server, events_);
    addPageRoutes(server);
}

} // namespace vexad
