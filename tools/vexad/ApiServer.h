#pragma once

#include "DeviceHub.h"
#include "EventHub.h"
#include "RequestGuard.h"
#include "TcpListener.h"
#include "UnixSocketListener.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class ThreadPool;
}

namespace vexad {

class OwnerOnlyHttpServer;

// The HTTP side of the daemon: the JSON API under /api/v1/, the event stream and the
// built-in web interface, behind the checks of RequestGuard.
class ApiServer {
public:
    struct Settings {
        std::string host = "127.0.0.1";
        int port = 7419; // 0: any free port
        std::size_t jsonBodyLimit = 1u << 20;
        std::size_t firmwareBodyLimit = 16u << 20;
        // Server threads, for the connections of both listeners; each event stream keeps
        // one while it is open.
        std::size_t threads = 96;
        // The Unix socket for programs (vexactl, scripts); empty: none.
        std::filesystem::path socketPath;
    };

    ApiServer(Settings settings, DeviceHub& devices, EventHub& events);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds the listening sockets; false with the reason when the address is taken (and by
    // whom) or bad.
    bool bind(std::string& error);
    // The bound port.
    int port() const { return tcp_.port(); }
    // The bound Unix socket; empty without one.
    const std::filesystem::path& socketPath() const { return unix_.path(); }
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
    std::unique_ptr<OwnerOnlyHttpServer> server_;
    TcpListener tcp_;
    UnixSocketListener unix_;
    std::unique_ptr<httplib::ThreadPool> pool_;
    std::thread unixThread_;
    std::atomic<bool> serving_{false};
    bool unixBound_ = false;
};

} // namespace vexad
