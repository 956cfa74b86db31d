#pragma once

#include "DeviceHub.h"
#include "EventHub.h"
#include "RequestGuard.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace vexad {

// The HTTP side of the daemon: the JSON API under /api/v1/, the event stream and the
// built-in web interface, behind the checks of RequestGuard.
class ApiServer {
public:
    struct Settings {
        std::string host = "127.0.0.1";
        int port = 7419; // 0: any free port
        std::size_t jsonBodyLimit = 1u << 20;
        std::size_t firmwareBodyLimit = 16u << 20;
        // Server threads; each event stream keeps one while it is open.
        std::size_t threads = 96;
    };

    ApiServer(Settings settings, DeviceHub& devices, EventHub& events);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds the listening socket; false with the reason when the address is taken or bad.
    bool bind(std::string& error);
    // The bound port.
    int port() const { return guard_.port; }
    // Serves until stop(); call after bind().
    void serve();
    // Whether serve() is accepting connections.
    bool serving() const;
    // Ends serve(); event streams are closed by closing the EventHub first.
    void stop();

private:
    void defineRoutes();

    Settings settings_;
    DeviceHub& devices_;
    EventHub& events_;
    GuardSettings guard_;
    std::unique_ptr<httplib::Server> server_;
};

} // namespace vexad
