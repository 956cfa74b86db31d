/*
 * Talks to a running vexad over HTTP and turns its answers into host Errors and mirror sessions.
 * Each request builds a fresh httplib client from the endpoint, and parsedAnswer funnels every
 * reply: a transport failure becomes the "does not answer" Error, and an HTTP status of 400 or
 * more goes through errorOf. selectDevice resolves a user's selector against GET /api/v1/devices.
 * mirror then builds a detached session for that device's model and API version and fills it from
 * GET /params. streamEvents runs a reader thread that parses the event stream, while the calling
 * thread polls for the end or for `stop`.
 */
#include "DaemonClient.h"

#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ParameterText.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

namespace vexactl {

using namespace vexa::host;

namespace {

std::unique_ptr<httplib::Client> clientFor(const DaemonEndpoint& endpoint) {
    // A host that contains ':' is an IPv6 literal and needs brackets to form a URL authority, so
    // "::1" becomes "[::1]".
    const auto host =
        endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    auto client = std::make_unique<httplib::Client>(host, endpoint.port);
    // A daemon that is gone fails the connect within 2 seconds, while a connected request may wait
    // up to 60 seconds for its answer.
    client->set_connection_timeout(2, 0);
    client->set_read_timeout(60, 0);
    return client;
}

Error unreachable(const DaemonEndpoint& endpoint, const std::string& reason) {
    return Error(ErrorCode::DeviceFailure,
                 fmt::format("vexad at {}:{} (pid {}) does not answer ({}); it owns the "
                             "devices while it runs: stop it, or use --direct",
                             endpoint.host, endpoint.port, endpoint.pid, reason));
}

// A body that is not JSON is wrapped as {"code":"internal","error":body}, so errorOf still has a
// message to show. A success status with such a body returns that wrapper object as the answer.
nlohmann::json parsedAnswer(const httplib::Result& result, const DaemonEndpoint& endpoint) {
    if (!result) {
        throw unreachable(endpoint, httplib::to_string(result.error()));
    }
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(result->body);
    } catch (const nlohmann::json::parse_error&) {
        answer = {{"code", "internal"}, {"error", result->body}};
    }
    if (result->status >= 400) {
        throw DaemonClient::errorOf(answer, result->status);
    }
    return answer;
}

} // namespace

// Keeps letters, digits, "-_.~" and '/' and writes every other byte as %XX in uppercase hex. A
// space becomes "%20", and each byte of a multi-byte UTF-8 character is encoded on its own.
std::string urlEncoded(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

ORV::ParamValue DaemonClient::valueFor(const ORV::SessionAPI::Param& param,
                                       const nlohmann::json& value) {
    // Coerces the JSON value to the field's kind instead of throwing: a JSON value of the wrong
    // type gives false, an empty string or zero. For Bool, a number counts as true when non-zero,
    // so 2 gives true and 0.0 gives false.
    switch (valueKindOf(param)) {
    case ValueKind::Bool:
        return ORV::ParamValue(value.is_boolean() ? value.get<bool>()
                                                  : value.is_number() && value.get<double>() != 0);
    case ValueKind::Text:
        return ORV::ParamValue(value.is_string() ? value.get<std::string>() : std::string());
    case ValueKind::Float:
        return ORV::ParamValue(value.is_number() ? value.get<float>() : 0.0f);
    case ValueKind::Unsigned:
        return ORV::ParamValue(value.is_number() ? value.get<uint32_t>() : 0u);
    case ValueKind::Signed:
        return ORV::ParamValue(value.is_number() ? value.get<int32_t>() : 0);
    }
    // Reached only when valueKindOf returns a value outside the listed kinds; the default
    // ParamValue is returned then.
    return {};
}

DaemonClient::DaemonClient(DaemonEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

DaemonClient::~DaemonClient() = default;

// urlEncoded leaves '/' alone, so this also escapes it, making "a/b" into "a%2Fb" and keeping a
// serial to a single path segment.
std::string DaemonClient::encoded(std::string_view text) const {
    auto out = urlEncoded(text);
    // A path segment: no slashes of its own.
    std::string segment;
    for (const char c : out) {
        segment += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    return segment;
}

// A code the host knows by name maps straight to that ErrorCode, and three daemon-only names are
// translated. Any other code is kept as details.daemonCode, and the status picks the error: 404
// gives DeviceNotFound, anything else DeviceFailure. The "code" and "error" members are removed
// from the details, since they become the ErrorCode and the message.
Error DaemonClient::errorOf(const nlohmann::json& answer, int status) {
    const auto code = answer.value("code", std::string());
    const auto message =
        answer.value("error", fmt::format("the daemon refused the request (HTTP {})", status));
    nlohmann::json details = answer.is_object() ? answer : nlohmann::json::object();
    details.erase("code");
    details.erase("error");
    if (const auto known = errorCodeFromName(code)) {
        return Error(*known, message, details);
    }
    if (code == "device-not-found") {
        return Error(ErrorCode::DeviceNotFound, message, details);
    }
    if (code == "unknown-version") {
        return Error(ErrorCode::UnknownModel, message, details);
    }
    if (code == "invalid-profile") {
        return Error(ErrorCode::FileError, message, details);
    }
    details["daemonCode"] = code;
    return Error(status == 404 ? ErrorCode::DeviceNotFound : ErrorCode::DeviceFailure, message,
                 details);
}

nlohmann::json DaemonClient::get(const std::string& path) const {
    auto client = clientFor(endpoint_);
    return parsedAnswer(client->Get(path), endpoint_);
}

// A successful answer is returned raw, without JSON parsing. On failure parsedAnswer throws in
// every case (no result, or a status of 400 or more), so the empty return after it is never
// reached.
std::string DaemonClient::getText(const std::string& path) const {
    auto client = clientFor(endpoint_);
    auto result = client->Get(path);
    if (result && result->status < 400) {
        return result->body;
    }
    parsedAnswer(result, endpoint_);
    return {};
}

// Any method other than PATCH or PUT is sent as POST, and every body is sent as application/json.
nlohmann::json DaemonClient::send(const std::string& method, const std::string& path,
                                  const std::string& body) const {
    auto client = clientFor(endpoint_);
    constexpr const char* kJson = "application/json";
    if (method == "PATCH") {
        return parsedAnswer(client->Patch(path, body, kJson), endpoint_);
    }
    if (method == "PUT") {
        return parsedAnswer(client->Put(path, body, kJson), endpoint_);
    }
    return parsedAnswer(client->Post(path, body, kJson), endpoint_);
}

// Serial numbers are tried first and compared without regard to case, so a serial made only of
// digits wins over the same text read as an index. The selector counts as an index only when all
// of it parses as an unsigned decimal: "1x", "-1" or a value too large for the type end in the
// serial-number error. With 3 devices, "3" gives "no device at index 3: 3 device(s) found".
nlohmann::json DaemonClient::selectDevice(std::string_view selector) const {
    if (selector.empty()) {
        throw Error(ErrorCode::Usage, "no device given: name one by serial number or list index");
    }
    const auto devices = get("/api/v1/devices");
    for (const auto& device : devices) {
        const auto serial = device.value("serial", std::string());
        if (serial.size() == selector.size() &&
            std::equal(serial.begin(), serial.end(), selector.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return device;
        }
    }
    std::size_t index = 0;
    const auto* end = selector.data() + selector.size();
    const auto [ptr, ec] = std::from_chars(selector.data(), end, index);
    if (ec == std::errc() && ptr == end) {
        if (index < devices.size()) {
            return devices[index];
        }
        throw Error(ErrorCode::DeviceNotFound,
                    fmt::format("no device at index {}: {} device(s) found (see vexactl list)",
                                index, devices.size()),
                    {{"device", std::string(selector)}});
    }
    throw Error(ErrorCode::DeviceNotFound,
                fmt::format("no device with serial number \"{}\" (see vexactl list)", selector),
                {{"device", std::string(selector)}});
}

// Looks up the catalogue by the reported model and picks the version entry with the same major and
// minor as the reported "api" text; the patch number is ignored. The serial goes into the path as
// a single segment, and the prefix is sent as a query value.
std::shared_ptr<ORV::SessionAPI> DaemonClient::mirror(const nlohmann::json& device,
                                                      const std::string& prefix) const {
    const auto serial = device.value("serial", std::string());
    const auto* catalogue = findModelCatalogue(device.value("model", std::string()));
    const auto version = parseVersionText(device.value("api", std::string()));
    // The ternary avoids touching a null catalogue or an empty version; the default-constructed
    // iterator is never compared, because the condition below tests those two first.
    const auto it = catalogue == nullptr || !version
                        ? decltype(catalogue->versions.begin()){}
                        : std::find_if(catalogue->versions.begin(), catalogue->versions.end(),
                                       [&](const auto& entry) {
                                           return entry.first.major == version->major &&
                                                  entry.first.minor == version->minor;
                                       });
    if (!device.value("parameters", false) || catalogue == nullptr || !version ||
        it == catalogue->versions.end()) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("{} has no parameters (unsupported model or DFU mode)", serial));
    }
    auto session = detachedSession(it->first, it->second);
    fillMirror(*session, get(fmt::format("/api/v1/devices/{}/params?prefix={}", encoded(serial),
                                         urlEncoded(prefix))));
    return session;
}

// Entries that are not objects or lack "value" are skipped. The catch covers both a key the
// session does not know and a value that set_direct rejects, and leaves that field as the session
// had it.
void DaemonClient::fillMirror(const ORV::SessionAPI& session, const nlohmann::json& entries) {
    for (const auto& [key, entry] : entries.items()) {
        if (!entry.is_object() || !entry.contains("value")) {
            continue;
        }
        try {
            const auto param = session.getParam(key);
            param.impl().set_direct(valueFor(param, entry["value"]));
        } catch (const std::exception&) {
            // A value the catalogue cannot hold as it stands is shown as zero.
        }
    }
}

void DaemonClient::streamEvents(
    const std::string& path,
    const std::function<bool(const std::string&, const nlohmann::json&)>& onEvent,
    const std::atomic<bool>& stop) const {
    auto client = clientFor(endpoint_);
    // An event stream can stay idle for a long time, so the read timeout is raised to an hour for
    // this request only.
    client->set_read_timeout(3600, 0);
    std::atomic<bool> done{false};
    std::string pending;
    std::mutex handling;
    bool failed = false;
    std::string failure;
    // The reader thread blocks in Get and feeds each received chunk to the lambda. The caller
    // thread only watches `done` and `stop`, and ends the request with client->stop().
    std::thread reader([&] {
        auto result = client->Get(path, [&](const char* data, size_t length) {
            pending.append(data, length);
            // Each "\n\n" ends one event block, and the text after it stays in `pending` for the
            // next chunk. A block split across two chunks is therefore handled once its end
            // arrives.
            for (auto end = pending.find("\n\n"); end != std::string::npos;
                 end = pending.find("\n\n")) {
                const auto block = pending.substr(0, end);
                pending.erase(0, end + 2);
                std::string kind;
                std::string data;
                std::size_t at = 0;
                while (at < block.size()) {
                    auto lineEnd = block.find('\n', at);
                    if (lineEnd == std::string::npos) {
                        lineEnd = block.size();
                    }
                    const auto line = block.substr(at, lineEnd - at);
                    if (line.rfind("event: ", 0) == 0) {
                        kind = line.substr(7);
                    } else if (line.rfind("data: ", 0) == 0) {
                        // Several data lines are concatenated with no separator between them
                        // before the JSON is parsed.
                        data += line.substr(6);
                    }
                    at = lineEnd + 1;
                }
                // A block without an event name or without data, or with data that is not valid
                // JSON, is dropped silently.
                if (kind.empty() || data.empty()) {
                    continue;
                }
                nlohmann::json parsed;
                try {
                    parsed = nlohmann::json::parse(data);
                } catch (const std::exception&) {
                    continue;
                }
                // onEvent runs under the mutex and is checked against `done`. Once the caller
                // gives up, no further event is delivered, and a false return from onEvent aborts
                // the transfer.
                std::lock_guard lock(handling);
                if (done.load() || !onEvent(kind, parsed)) {
                    done = true;
                    return false;
                }
            }
            return !done.load();
        });
        // A transport error that arrives after `done` was raised comes from this code's own cancel
        // (onEvent returning false, or client->stop), so it is not reported as a failure.
        if (!result && !done.load()) {
            failed = true;
            failure = httplib::to_string(result.error());
        } else if (result && result->status >= 400) {
            failed = true;
            failure = fmt::format("HTTP {}", result->status);
        }
        done = true;
    });
    // Polls every 20 ms, so a raised `stop` takes effect within about that delay plus the time the
    // HTTP client needs to abort.
    while (!done.load() && !stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    // Aborts the pending Get so that the reader thread returns and join does not block until the
    // hour-long timeout.
    client->stop();
    reader.join();
    // When the caller raised `stop`, a failure recorded during the shutdown is not thrown.
    if (failed && !stop.load()) {
        throw unreachable(endpoint_, failure);
    }
}

} // namespace vexactl
