/*
 * Assembles and tears down the daemon. start builds the optional emulated bus, the device hub and
 * the HTTP server, binds, and then starts polling and writes the runtime file. serve blocks in the
 * server, and stop undoes all of this once.
 */
#include "Daemon.h"

#include <VexaHost/DaemonEndpoint.h>
#include <VexaHost/EmulatedDevices.h>
#include <VexaHost/Error.h>

#include <spdlog/spdlog.h>

#include <unistd.h>

namespace vexad {

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {}

Daemon::~Daemon() {
    stop();
}

bool Daemon::start(std::string& error) {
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
    // Emulation counts as on when it is asked for here, or when an emulated bus is already
    // installed in the process.
    hubOptions.emulated =
        !options_.emulate.empty() || ORV::Emulation::EmulatedBus::installed() != nullptr;
    hubOptions.period = options_.poll;
    devices_ = std::make_unique<DeviceHub>(hubOptions, events_);

    ApiServer::Settings settings;
    settings.host = options_.host;
    settings.port = options_.port;
    server_ = std::make_unique<ApiServer>(settings, *devices_, events_);
    // Bind first: a second daemon fails here before it opens (and fights over) any device.
    if (!server_->bind(error)) {
        return false;
    }
    devices_->start();
    if (options_.runtimeFile) {
        std::string reason;
        // A wildcard listen address is not one a client can connect to, so the runtime file names
        // loopback instead.
        const std::string host = options_.host == "0.0.0.0" || options_.host == "::"
                                     ? std::string("127.0.0.1")
                                     : options_.host;
        wroteRuntimeFile_ =
            vexa::host::writeDaemonEndpoint({host, server_->port(), ::getpid()}, reason);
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
    // This is set before any step, so the destructor's call after an explicit stop does nothing.
    stopped_ = true;
    if (wroteRuntimeFile_) {
        vexa::host::removeDaemonEndpoint(::getpid());
    }
    // Closing the events first ends the open event streams, which frees the server threads they
    // hold before the server stops.
    events_.close();
    if (server_) {
        server_->stop();
    }
    if (devices_) {
        devices_->stop();
    }
}

} // namespace vexad
