#pragma once

#include "ApiServer.h"
#include "DaemonOptions.h"
#include "DeviceHub.h"
#include "EventHub.h"

#include <memory>
#include <optional>
#include <string>

namespace vexa::host {
class EmulatedDevices;
}

namespace vexad {

// The whole daemon: the emulated devices when asked for, the device manager, the event hub
// and the HTTP server, and the runtime file that tells vexactl where it is.
class Daemon {
public:
    explicit Daemon(DaemonOptions options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Opens the devices and binds the address; false with the reason when it cannot.
    bool start(std::string& error);
    // Serves until stop() (from another thread or a signal handler's thread).
    void serve();
    // Ends the event streams and serve(), closes the devices, removes the runtime file.
    void stop();

    bool serving() const { return server_ && server_->serving(); }
    int port() const { return server_ ? server_->port() : 0; }
    DeviceHub& devices() { return *devices_; }
    EventHub& events() { return events_; }

private:
    DaemonOptions options_;
    std::unique_ptr<vexa::host::EmulatedDevices> emulated_;
    EventHub events_;
    std::unique_ptr<DeviceHub> devices_;
    std::unique_ptr<ApiServer> server_;
    bool wroteRuntimeFile_ = false;
    bool stopped_ = false;
};

} // namespace vexad
