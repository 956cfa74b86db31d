#pragma once

#include <VexaHost/DaemonEndpoint.h>
#include <VexaHost/Error.h>

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vexactl {

// The tool's side of a running vexad: its JSON API over HTTP on loopback. The daemon owns the
// devices while it runs, so the tool asks it instead of opening them (and fighting over them).
// Every error the daemon answers comes back as the host Error of the same code, so that a
// command prints the same message and exits with the same code either way.
class DaemonClient {
public:
    explicit DaemonClient(vexa::host::DaemonEndpoint endpoint);
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    const vexa::host::DaemonEndpoint& endpoint() const { return endpoint_; }

    // GET, PATCH, PUT: the parsed JSON answer; Error for an error answer or when the
    // daemon does not answer.
    nlohmann::json get(const std::string& path) const;
    nlohmann::json send(const std::string& method, const std::string& path,
                        const std::string& body) const;
    // GET of a text document (a profile), as the daemon wrote it.
    std::string getText(const std::string& path) const;

    // The device named by `selector` (serial number in any case, or list index), as GET
    // /devices describes it; Error device-not-found.
    nlohmann::json selectDevice(std::string_view selector) const;

    // A session of the device's model and API version that holds the values the daemon
    // reports for the keys under `prefix`: the tool prints and checks it as it would the
    // device's own. Error when the device has no parameters.
    std::shared_ptr<ORV::SessionAPI> mirror(const nlohmann::json& device,
                                            const std::string& prefix) const;
    // A value from the daemon's JSON in the alternative the field holds.
    static ORV::ParamValue valueFor(const ORV::SessionAPI::Param& param,
                                    const nlohmann::json& value);
    // Puts GET /params entries (key -> {value, ...}) into a mirror.
    static void fillMirror(const ORV::SessionAPI& session, const nlohmann::json& entries);

    // Reads the event stream at `path` until `onEvent(kind, data)` returns false or `stop`
    // is raised. Error when the daemon does not answer.
    void streamEvents(const std::string& path,
                      const std::function<bool(const std::string&, const nlohmann::json&)>& onEvent,
                      const std::atomic<bool>& stop) const;

    // The daemon's error answer as a tool error.
    static vexa::host::Error errorOf(const nlohmann::json& answer, int status);

private:
    vexa::host::DaemonEndpoint endpoint_;
    std::string encoded(std::string_view text) const;
};

// Percent-encodes a path segment or query value.
std::string urlEncoded(std::string_view text);

} // namespace vexactl
