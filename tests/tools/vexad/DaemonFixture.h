/*
 * Test scaffolding that installs an emulated bus with one VexaDelta2 plugged in, starts a Daemon
 * on a port the system picks, runs its serve loop on a thread of its own and points an httplib
 * client at it. SetUp has to run before any helper, because get, send, deviceValue and raw all use
 * the daemon_ and client_ that startDaemon creates. TearDown stops the daemon and joins its thread
 * before it removes the bus. EventReader streams one GET on a thread of its own into a buffer
 * guarded by a mutex, which waiters check through a condition variable.
 */
#pragma once

// A daemon running in this process on emulated devices, with an HTTP client for it.
#include "tools/vexad/Daemon.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vexad::test {

// The bus location handed to the emulated device; kDeltaSerial is the serial deviceValue looks the
// device up by, and tests put it in their URLs.
inline constexpr uint32_t kDeltaLocation = 0x01100000;
inline constexpr const char* kDeltaSerial = "D201100000";

class DaemonFixture : public ::testing::Test {
protected:
    // The bus is installed and the device plugged before the daemon starts, so the device is
    // already present when the daemon begins to poll.
    void SetUp() override {
        bus_ = ORV::Emulation::EmulatedBus::install();
        delta_ = ORV::Emulation::makeEmulatedVexaDevice(
            "VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3}, kDeltaLocation);
        deltaId_ = bus_->plug(delta_);
        startDaemon();
    }

    // The daemon stops before the bus is uninstalled, so nothing in the serving thread still uses
    // the emulated device once it is gone.
    void TearDown() override {
        stopDaemon();
        ORV::Emulation::EmulatedBus::uninstall();
    }

    void startDaemon() {
        DaemonOptions options;
        // Port 0 lets the system choose a free port; daemon_->port() reports the one chosen, and
        // both the client and raw connect to it.
        options.port = 0;
        // The fixture's daemon writes no runtime file; VexactlThroughDaemonTest writes the
        // endpoint itself.
        options.runtimeFile = false;
        // A short polling period keeps tests that wait on device changes quick.
        options.poll = std::chrono::milliseconds(20);
        daemon_ = std::make_unique<Daemon>(options);
        std::string error;
        // ASSERT_TRUE inside a void helper only returns from startDaemon; it does not end the test
        // on its own.
        ASSERT_TRUE(daemon_->start(error)) << error;
        // serve() runs on this thread until stopDaemon calls stop() and then joins it.
        server_ = std::thread([this] { daemon_->serve(); });
        // Checks serving() every 2 ms for at most 500 tries, about one second, before the
        // assertion below gives up.
        for (int i = 0; i < 500 && !daemon_->serving(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(daemon_->serving());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", daemon_->port());
        // A read timeout of 10 s and 0 µs makes a hung request fail the test instead of blocking
        // it.
        client_->set_read_timeout(10, 0);
    }

    // Each step checks its own state first, so a second call, or a call after a failed
    // startDaemon, only does what is still left; the client is dropped before the daemon it points
    // at.
    void stopDaemon() {
        if (daemon_) {
            daemon_->stop();
        }
        if (server_.joinable()) {
            server_.join();
        }
        client_.reset();
        daemon_.reset();
    }

    std::string base() const { return "/api/v1"; }

    // GET path; the parsed JSON body and the status.
    std::pair<int, nlohmann::json> get(const std::string& path) {
        auto result = client_->Get(path);
        if (!result) {
            ADD_FAILURE() << "GET " << path << " failed: " << httplib::to_string(result.error());
            // A request that got no answer records a non-fatal failure and returns status 0 with a
            // null body.
            return {0, {}};
        }
        return {result->status, parsed(result->body)};
    }

    std::pair<int, nlohmann::json> send(const std::string& method, const std::string& path,
                                        const std::string& body,
                                        const std::string& type = "application/json") {
        // Any method other than PATCH or PUT is sent as a POST.
        httplib::Result result = method == "PATCH" ? client_->Patch(path, body, type)
                                 : method == "PUT" ? client_->Put(path, body, type)
                                                   : client_->Post(path, body, type);
        if (!result) {
            ADD_FAILURE() << method << " " << path
                          << " failed: " << httplib::to_string(result.error());
            return {0, {}};
        }
        return {result->status, parsed(result->body)};
    }

    // A body that is not JSON comes back as a JSON string holding the raw text, so error pages and
    // empty bodies can still be compared.
    static nlohmann::json parsed(const std::string& body) {
        try {
            return nlohmann::json::parse(body);
        } catch (const std::exception&) {
            return body;
        }
    }

    // The value the device holds now, read through the library under the daemon's lock.
    ORV::ParamValue deviceValue(const std::string& key) {
        // Finds the device by serial in the daemon's registry; the lock taken below keeps the
        // daemon's own threads off the session while it is read.
        auto worker = daemon_->devices().find(kDeltaSerial);
        EXPECT_TRUE(worker);
        if (!worker) {
            return {};
        }
        const auto lock = worker->lock();
        const auto& session = *worker->session();
        const auto param = session.getParam(key);
        // key.substr(0, key.find('/', 1)) keeps the first path segment: in "/input/xlr1/gain" the
        // second slash is at index 6, which gives "/input", and that group is read from the device
        // before param.get().
        session.read(worker->device(), key.substr(0, key.find('/', 1)));
        return param.get();
    }

    // Sends `text` as it stands over a new connection and returns everything the daemon
    // answers (until it closes the connection or `wait` passes).
    std::string raw(const std::string& text,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        // A plain socket, so the daemon receives the bytes exactly as written, even a malformed or
        // partial request.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(daemon_->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            ADD_FAILURE() << "cannot connect";
            return {};
        }
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        // SO_RCVTIMEO bounds each recv: 3000 ms splits into 3 s and 0 µs, and 1500 ms into 1 s and
        // 500000 µs.
        timeval timeout{static_cast<time_t>(wait.count() / 1000),
                        static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string answer;
        char buffer[4096];
        // Until the connection closes or one whole answer (headers and its Content-Length)
        // has arrived.
        while (true) {
            // recv returns 0 when the daemon closes the connection and a negative value on an
            // error or a timeout; both end the loop.
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
            const auto end = answer.find("\r\n\r\n");
            // The length is trusted only if it appears before the blank line that ends the
            // headers; the 16 skips the "Content-Length: " text so that stoul reads the number.
            const auto length = answer.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos && length < end &&
                answer.size() >= end + 4 + std::stoul(answer.substr(length + 16))) {
                break;
            }
        }
        ::close(fd);
        return answer;
    }

    std::shared_ptr<ORV::Emulation::EmulatedBus> bus_;
    std::shared_ptr<ORV::Emulation::EmulatedUsbDevice> delta_;
    // The id that plug returned for delta_.
    ORV::Emulation::EmulatedBus::DeviceId deltaId_ = 0;
    std::unique_ptr<Daemon> daemon_;
    std::thread server_;
    std::unique_ptr<httplib::Client> client_;
};

// Reads an event stream on a thread of its own and keeps what arrived.
class EventReader {
public:
    // The 30 s read timeout bounds each wait for more data from the stream.
    EventReader(int port, const std::string& path) : client_("127.0.0.1", port) {
        client_.set_read_timeout(30, 0);
        thread_ = std::thread([this, path] {
            // Each chunk is appended under the lock before waiters are woken; once stopping_ is
            // set the receiver returns false, which asks httplib to drop the stream.
            client_.Get(path, [this](const char* data, size_t length) {
                {
                    std::lock_guard lock(mutex_);
                    text_.append(data, length);
                }
                arrived_.notify_all();
                return !stopping_.load();
            });
            // Reached however Get ended, so ended() reports the stream as closed and any waiter is
            // woken to check again.
            std::lock_guard lock(mutex_);
            ended_ = true;
            arrived_.notify_all();
        });
    }
    ~EventReader() { stop(); }

    // Waits until what arrived satisfies `done`; false after `timeout`.
    bool waitFor(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        // The predicate runs under mutex_ at once and again after each wake-up, so text that
        // arrived earlier counts; at the timeout the result is the predicate's last value.
        return arrived_.wait_for(lock, timeout, [&] { return done(text_); });
    }
    bool contains(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return waitFor(
            [&](const std::string& text) { return text.find(needle) != std::string::npos; },
            timeout);
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // stopping_ is set before client_.stop(), so the receiver refuses further data; the join then
    // waits for the thread before the members it uses are destroyed.
    void stop() {
        stopping_ = true;
        client_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    httplib::Client client_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string text_;
    bool ended_ = false;
    // Atomic because the reader thread reads it inside the receiver without holding mutex_.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace vexad::test
