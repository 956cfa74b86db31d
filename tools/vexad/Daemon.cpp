#include "Daemon.h"

#include <VexaHost/DaemonEndpoint.h>
#include <VexaHost/EmulatedDevices.h>
#include <VexaHost/Error.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

namespace vexad {

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {}

Daemon::~Daemon() {
    stop();
}

bool Daemon::start(std::string& error) {
    // Beyond loopback the kernel cannot say whose a connection is, and nothing else would
    // stand between the network and the devices.
    const auto& host = options_.host;
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
        error = fmt::format("--listen {}: only a loopback address (127.0.0.1, ::1, localhost) is "
                            "served; other addresses need an access token, which this vexad "
                            "has none of",
                            host);
        return false;
    }
    try {
        if (!options_.emulate.empty()) {
            // Replaces the system's USB stack before the library first touches it.
            emulated_ = std::make_unique<vexa::host::EmulatedDevices>(options_.emulate);
        }
    } catch (const vexa::host::Error& e) {
        error = e.what();
        return false;
    }
    DeviceHub::Options hubOptions;
    hubOptions.simulated = options_.simulated;
    hubOptions.emulated =
        !options_.emulate.empty() || ORV::Emulation::EmulatedBus::installed() != nullptr;
    hubOptions.period = options_.poll;
    devices_ = std::make_unique<DeviceHub>(hubOptions, events_);

    ApiServer::Settings settings;
    settings.host = options_.host;
    settings.port = options_.port;
    try {
        // Only the user's own directory holds the socket: the runtime directory must exist.
        settings.socketPath = options_.socketPath.empty()
                                  ? vexa::host::daemonDirectory() / "api.sock"
                                  : std::filesystem::path(options_.socketPath);
    } catch (const vexa::host::Error& e) {
        error = e.what();
        return false;
    }
    server_ = std::make_unique<ApiServer>(settings, *devices_, events_);
    // Bind first: a second daemon fails here before it opens (and fights over) any device.
    if (!server_->bind(error)) {
        return false;
    }
    devices_->start();
    if (options_.runtimeFile) {
        std::string reason;
        wroteRuntimeFile_ = vexa::host::writeDaemonEndpoint(
            {server_->socketPath(), options_.host, server_->port(), ::getpid()}, reason);
        if (!wroteRuntimeFile_) {
            spdlog::warn("vexactl will not find this daemon: {}", reason);
        }
    }
    return true;
}

void Daemon::serve() {
    if (server_) {
        server_->serve();
    }
}

void Daemon::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    if (wroteRuntimeFile_) {
        vexa::host::removeDaemonEndpoint(::getpid());
    }
    events_.close();
    if (server_) {
        server_->stop();
    }
    if (devices_) {
        devices_->stop();
    }
}

} // namespace vexad
