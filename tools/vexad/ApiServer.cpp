#include "tools/vexad/ApiServer.h"

#include "tools/vexactl/CatalogueDirectory.h"
#include "tools/vexactl/DeviceSession.h"
#include "tools/vexactl/ParameterText.h"
#include "tools/vexactl/Profile.h"
#include "tools/vexactl/ProfilePlan.h"
#include "tools/vexactl/ToolError.h"
#include "tools/vexactl/ValueParser.h"
#include "tools/vexad/ApiError.h"
#include "tools/vexad/WebAssets.h"

#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <set>

namespace vexad {

namespace {

constexpr const char* kJson = "application/json";

// Every answer: never cached, never sniffed into another type, never framed by another site.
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
    sendJson(res, error.status(),
             error.body().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs a handler and turns whatever it raises into a JSON error.
void guarded(httplib::Response& res, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const ApiError& e) {
        sendError(res, e);
    } catch (const vexactl::ToolError& e) {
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
        throw ApiError(400, "bad-json", fmt::format("the body is not JSON: {}", e.what()));
    }
}

struct Change {
    ORV::SessionAPI::Param param;
    ORV::ParamValue value;
};

} // namespace

ApiServer::ApiServer(Settings settings, DeviceHub& devices, EventHub& events)
    : settings_(std::move(settings)), devices_(devices), events_(events),
      server_(std::make_unique<httplib::Server>()) {
    guard_.jsonBodyLimit = settings_.jsonBodyLimit;
    guard_.firmwareBodyLimit = settings_.firmwareBodyLimit;
    const auto& host = settings_.host;
    if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "0.0.0.0" &&
        host != "::" && !host.empty()) {
        guard_.extraHosts.push_back(host.find(':') != std::string::npos ? "[" + host + "]" : host);
    }
    const auto threads = settings_.threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A backstop: the guard refuses larger bodies before any byte is read.
    server_->set_payload_max_length(std::max(guard_.jsonBodyLimit, guard_.firmwareBodyLimit));
    server_->set_keep_alive_timeout(5);
    server_->set_read_timeout(10);
    defineRoutes();
}

ApiServer::~ApiServer() {
    stop();
}

bool ApiServer::bind(std::string& error) {
    const int port =
        settings_.port == 0
            ? server_->bind_to_any_port(settings_.host)
            : (server_->bind_to_port(settings_.host, settings_.port) ? settings_.port : -1);
    if (port <= 0) {
        error = fmt::format("cannot listen on {}:{} (in use, or not an address of this machine)",
                            settings_.host, settings_.port);
        return false;
    }
    guard_.port = port;
    return true;
}

void ApiServer::serve() {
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

    // The device named in a request; 404 when there is none.
    const auto deviceOf = [this](const std::string& serial) {
        auto worker = devices_.find(serial);
        if (!worker) {
            throw ApiError(404, "device-not-found",
                           fmt::format("no device with serial number \"{}\"", serial),
                           {{"serial", serial}});
        }
        return worker;
    };
    // The device, ready for parameter access: polled, in application mode.
    const auto requireSession = [](DeviceWorker& worker) {
        switch (worker.state()) {
        case DeviceWorker::State::Updating:
            throw ApiError(409, "update-running",
                           fmt::format("{} is being updated", worker.serial()),
                           {{"serial", worker.serial()}});
        case DeviceWorker::State::Lost:
        case DeviceWorker::State::Stopped:
            throw ApiError(503, "device-failure",
                           fmt::format("{} stopped answering (was it unplugged?)", worker.serial()),
                           {{"serial", worker.serial()}});
        case DeviceWorker::State::Running:
            break;
        }
        if (!worker.session()) {
            throw ApiError(
                409, "no-parameters",
                fmt::format("{} has no parameters ({})", worker.serial(),
                            worker.inDfuMode() ? "it is in DFU mode" : "unsupported model"),
                {{"serial", worker.serial()}});
        }
        return worker.session();
    };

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

    server.Get("/api/v1/devices", [this](const httplib::Request&, httplib::Response& res) {
        guarded(res, [&] {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& worker : devices_.devices()) {
                auto description = worker->describe();
                description["index"] = list.size();
                list.push_back(std::move(description));
            }
            sendJson(res, 200, dumpJson(list));
        });
    });

    server.Get(R"(/api/v1/devices/([^/]+))", [deviceOf](const httplib::Request& req,
                                                        httplib::Response& res) {
        guarded(res, [&] { sendJson(res, 200, dumpJson(deviceOf(req.matches[1])->describe())); });
    });

    server.Get(R"(/api/v1/devices/([^/]+)/params)",
               [deviceOf, requireSession](const httplib::Request& req, httplib::Response& res) {
                   guarded(res, [&] {
                       const auto worker = deviceOf(req.matches[1]);
                       const auto prefix =
                           req.has_param("prefix") ? req.get_param_value("prefix") : "";
                       const auto lock = worker->lock();
                       const auto session = requireSession(*worker);
                       const auto params = vexactl::parametersUnder(*session, prefix);
                       if (params.empty()) {
                           // Name the nearest keys, as for an unknown key.
                           vexactl::parameterOf(*session, prefix);
                       }
                       // Catalogue order, which a JSON object keeps when it is written out in
                       // order.
                       std::string body = "{";
                       for (const auto& param : params) {
                           if (body.size() > 1) {
                               body += ',';
                           }
                           body += dumpJson(std::string(param.key()));
                           body += ':';
                           body += dumpJson(vexactl::parameterJson(param));
                       }
                       body += '}';
                       sendJson(res, 200, body);
                   });
               });

    server.Patch(
        R"(/api/v1/devices/([^/]+)/params)",
        [deviceOf, requireSession](const httplib::Request& req, httplib::Response& res) {
            guarded(res, [&] {
                const auto worker = deviceOf(req.matches[1]);
                const auto body = parseBody(req);
                if (!body.is_object() || body.empty()) {
                    throw ApiError(400, "bad-json",
                                   "the body must be a JSON object of key -> value, "
                                   "{\"/input/xlr1/gain\": 24}");
                }
                const auto lock = worker->lock();
                const auto session = requireSession(*worker);

                // Every value is checked before anything reaches the device.
                std::vector<Change> changes;
                nlohmann::json errors = nlohmann::json::array();
                bool onlyUnknownKeys = true;
                for (const auto& [key, value] : body.items()) {
                    try {
                        auto param = vexactl::parameterOf(*session, key);
                        if (!param.isWritable()) {
                            throw vexactl::ToolError(vexactl::ErrorCode::ReadOnly,
                                                     fmt::format("{} is read-only", key),
                                                     {{"key", key}});
                        }
                        auto parsed = vexactl::parseJsonValue(param, value);
                        changes.push_back({std::move(param), std::move(parsed)});
                    } catch (const vexactl::ToolError& e) {
                        onlyUnknownKeys =
                            onlyUnknownKeys && e.code() == vexactl::ErrorCode::KeyNotFound;
                        auto error = errorJson(e);
                        error["key"] = key;
                        errors.push_back(std::move(error));
                    }
                }
                if (!errors.empty()) {
                    const int status = onlyUnknownKeys ? 404 : 400;
                    throw ApiError(status, onlyUnknownKeys ? "key-not-found" : "invalid-params",
                                   fmt::format("{} of {} value(s) refused; nothing was written",
                                               errors.size(), body.size()),
                                   {{"errors", errors}});
                }

                // Start from what the device holds now, so that only the named fields change.
                std::vector<std::pair<std::string, bool>> messages; // key, readable
                for (const auto& change : changes) {
                    std::pair message{vexactl::messageKeyOf(change.param.key()),
                                      change.param.isReadable()};
                    if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
                        messages.push_back(std::move(message));
                    }
                }
                const auto& device = worker->device();
                try {
                    for (const auto& [message, readable] : messages) {
                        if (readable) {
                            vexactl::readMessage(*session, device, message);
                        }
                    }
                    for (const auto& change : changes) {
                        // A trigger's zero value means "nothing": the message stays all zero.
                        if (!change.param.isReadable() && !change.param.set_check(change.value)) {
                            continue;
                        }
                        change.param.set(change.value);
                    }
                    for (const auto& [message, readable] : messages) {
                        vexactl::writeMessage(*session, device, message);
                    }
                    for (const auto& [message, readable] : messages) {
                        if (readable) {
                            vexactl::readMessage(*session, device, message);
                        }
                    }
                } catch (const vexactl::ToolError& e) {
                    worker->publishChanges();
                    throw;
                }
                worker->publishChanges();

                std::string answer = "{";
                for (const auto& change : changes) {
                    if (answer.size() > 1) {
                        answer += ',';
                    }
                    answer += dumpJson(std::string(change.param.key())) + ':';
                    answer += change.param.isReadable()
                                  ? dumpJson(vexactl::parameterJson(change.param))
                                  : dumpJson({{"key", std::string(change.param.key())},
                                              {"sent", vexactl::valueJson(change.value)}});
                }
                answer += '}';
                sendJson(res, 200, answer);
            });
        });

    server.Get(R"(/api/v1/devices/([^/]+)/profile)", [deviceOf,
                                                      requireSession](const httplib::Request& req,
                                                                      httplib::Response& res) {
        guarded(res, [&] {
            const auto worker = deviceOf(req.matches[1]);
            const auto lock = worker->lock();
            const auto session = requireSession(*worker);
            for (const auto& message : vexactl::profileMessages(*session)) {
                vexactl::readMessage(*session, worker->device(), message);
            }
            const auto profile = vexactl::makeProfile(worker->device(), *session);
            sendJson(res, 200,
                     profile.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        });
    });

    server.Put(R"(/api/v1/devices/([^/]+)/profile)",
               [deviceOf, requireSession](const httplib::Request& req, httplib::Response& res) {
                   guarded(res, [&] {
                       const bool dryRun = flagParam(req, "dry-run");
                       const auto worker = deviceOf(req.matches[1]);
                       vexactl::ProfileContents profile;
                       try {
                           profile = vexactl::parseProfile(req.body, "the body");
                       } catch (const vexactl::ToolError& e) {
                           throw ApiError(400, "invalid-profile", e.what());
                       }
                       const auto lock = worker->lock();
                       const auto session = requireSession(*worker);
                       vexactl::checkProfileModel(profile, worker->id(), "the body");
                       for (const auto& message : vexactl::profileMessages(*session)) {
                           vexactl::readMessage(*session, worker->device(), message);
                       }
                       const auto plan = vexactl::planLoad(*session, profile);
                       if (!dryRun) {
                           try {
                               vexactl::applyLoadPlan(*session, worker->device(), plan);
                           } catch (const vexactl::ToolError&) {
                               worker->publishChanges();
                               throw;
                           }
                           worker->publishChanges();
                       }
                       auto answer = vexactl::loadPlanJson(plan, dryRun);
                       answer["api"] = vexactl::versionText(session->getVersion());
                       answer["profileApi"] = profile.api;
                       sendJson(res, 200, dumpJson(answer));
                   });
               });

    server.Post(R"(/api/v1/devices/([^/]+)/firmware)", [this, deviceOf](const httplib::Request& req,
                                                                        httplib::Response& res) {
        guarded(res, [&] {
            const bool check = flagParam(req, "check");
            const bool allowOlder = flagParam(req, "allow-older");
            const auto worker = deviceOf(req.matches[1]);
            if (req.body.empty()) {
                throw ApiError(400, "invalid-firmware", "the body holds no firmware image");
            }
            ORV::OrvaneDeviceFWHolder image;
            try {
                // Recognises the container and reads what the image is for.
                image = ORV::OrvaneDeviceFWHolder(
                    std::vector<uint8_t>(req.body.begin(), req.body.end()));
            } catch (const std::exception& e) {
                throw ApiError(400, "invalid-firmware",
                               fmt::format("not a firmware image of this family: {}", e.what()));
            }
            auto lock = worker->lock();
            if (worker->state() == DeviceWorker::State::Updating ||
                devices_.updating(worker->serial())) {
                throw ApiError(409, "update-running",
                               fmt::format("{} is being updated", worker->serial()));
            }
            if (worker->state() != DeviceWorker::State::Running) {
                throw ApiError(503, "device-failure",
                               fmt::format("{} stopped answering", worker->serial()));
            }
            auto& device = worker->device();
            const auto info = device.deviceInfo();
            const auto imageVersion = fmt::format("{}.{}.{}", image.version.major,
                                                  image.version.minor, image.version.patch);
            const auto current = info ? fmt::format("{}.{}.{}", info->fwVersion.major,
                                                    info->fwVersion.minor, info->fwVersion.patch)
                                      : std::string();
            const bool forDevice = device.isFWForMe(image);
            // A device in DFU mode reports no firmware version: any image is an update.
            const bool newer = worker->inDfuMode() || device.isFWUpdateNecessary(image);
            nlohmann::json facts = {{"serial", worker->serial()},
                                    {"image",
                                     {{"vid", image.vid},
                                      {"pid", image.pid},
                                      {"version", imageVersion},
                                      {"bytes", image.image.size()}}},
                                    {"firmware", current},
                                    {"forDevice", forDevice},
                                    {"newer", newer}};
            if (!forDevice) {
                throw ApiError(400, "firmware-not-for-device",
                               fmt::format("the image is for {:04x}:{:04x}, not for {}", image.vid,
                                           image.pid, worker->serial()),
                               facts);
            }
            if (check) {
                sendJson(res, 200, dumpJson(facts));
                return;
            }
            if (!newer && !allowOlder) {
                throw ApiError(409, "firmware-not-newer",
                               fmt::format("{} runs {} already; the image holds {} (add "
                                           "?allow-older=1 to install it anyway)",
                                           worker->serial(), current, imageVersion),
                               facts);
            }
            // The update stops the device's polling thread, which may be waiting for this
            // lock.
            lock.unlock();
            devices_.startFirmwareUpdate(worker, std::move(image));
            facts["started"] = true;
            sendJson(res, 202, dumpJson(facts));
        });
    });

    server.Get("/api/v1/catalogue", [](const httplib::Request&, httplib::Response& res) {
        guarded(res, [&] {
            nlohmann::json models = nlohmann::json::array();
            for (const auto& catalogue : vexactl::modelCatalogues()) {
                nlohmann::json versions = nlohmann::json::array();
                for (const auto& [version, api] : catalogue.versions) {
                    versions.push_back(vexactl::versionText(version));
                }
                models.push_back({{"model", std::string(catalogue.model)}, {"versions", versions}});
            }
            sendJson(res, 200, dumpJson({{"models", models}}));
        });
    });

    server.Get(R"(/api/v1/catalogue/([^/]+)/([^/]+))", [](const httplib::Request& req,
                                                          httplib::Response& res) {
        guarded(res, [&] {
            const std::string model = req.matches[1];
            const std::string version = req.matches[2];
            const auto* catalogue = vexactl::findModelCatalogue(model);
            if (catalogue == nullptr) {
                throw ApiError(404, "unknown-model", fmt::format("no model \"{}\"", model),
                               {{"model", model}});
            }
            const auto wanted = vexactl::parseVersionText(version);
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
            const auto session = vexactl::detachedSession(it->first, it->second);
            std::string body = dumpJson({{"model", std::string(catalogue->model)},
                                         {"version", vexactl::versionText(it->first)}});
            body.pop_back();
            body += ",\"keys\":[";
            bool first = true;
            for (const auto& param : session->getParams("")) {
                body += first ? "" : ",";
                first = false;
                body += dumpJson(vexactl::fieldJson(param));
            }
            body += "]}";
            sendJson(res, 200, body);
        });
    });

    server.Get("/api/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            EventHub::MeterFilter filter;
            if (req.has_param("meters")) {
                const auto value = req.get_param_value("meters");
                if (value == "none") {
                    filter.all = false;
                } else if (value != "all") {
                    filter.all = false;
                    std::string_view rest = value;
                    while (!rest.empty()) {
                        const auto comma = rest.find(',');
                        filter.serials.emplace(rest.substr(0, comma));
                        rest = comma == std::string_view::npos ? std::string_view{}
                                                               : rest.substr(comma + 1);
                    }
                }
            }
            std::shared_ptr<EventHub::Subscription> subscription = events_.subscribe(filter);
            if (!subscription) {
                throw ApiError(503, "too-many-streams",
                               "too many event streams are open; close one and try again");
            }
            auto first = std::make_shared<bool>(true);
            res.set_chunked_content_provider(
                "text/event-stream", [subscription, first](size_t, httplib::DataSink& sink) {
                    if (*first) {
                        *first = false;
                        // Headers out at once; clients reconnect after two seconds.
                        const std::string hello = "retry: 2000\n: connected\n\n";
                        return sink.write(hello.data(), hello.size());
                    }
                    const auto text = subscription->next(std::chrono::seconds(5));
                    if (!text) {
                        sink.done();
                        return true;
                    }
                    const std::string out = text->empty() ? std::string(": idle\n\n") : *text;
                    return sink.write(out.data(), out.size());
                });
        });
    });

    // The web interface: the built-in files and nothing else.
    server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
        const auto* asset = findWebAsset(req.path);
        if (asset == nullptr) {
            sendError(res, ApiError(404, "not-found", fmt::format("nothing at {}", req.path),
                                    {{"path", req.path}}));
            return;
        }
        if (asset->contentType.rfind("text/html", 0) == 0) {
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'; "
                           "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        }
        res.status = 200;
        res.set_content(std::string(asset->body), std::string(asset->contentType).c_str());
    });
}

} // namespace vexad
