#pragma once

#include "EventHub.h"
#include "PollHealth.h"

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexad {

// One opened device and the thread that polls it. The thread ticks the device every polling
// period, then publishes the settings that changed since the last look (changes only) and,
// while someone watches them, the meters at display rate. Requests use the device between
// ticks under lock(); after changing something they call publishChanges() so that every
// client sees the change at once.
//
// A poll that fails ends the polling (Lost) and is recorded in the device's PollHealth, which
// the hub passes on to the worker of the device when it opens it again after the back-off.
// The first failure of a run goes out as a "lost" event, the good poll that ends the run as
// "added".
class DeviceWorker {
public:
    enum class State { Running, Lost, Updating, Stopped };

    // `device` is open. `location`: "0x01100000" or empty when unknown. `onLost` runs (on
    // the polling thread) when the device stops answering, so that the manager can look
    // at the bus again. `health`: the device's record, kept from an earlier worker of the
    // same device; a new one when null.
    DeviceWorker(std::shared_ptr<ORV::OrvaneDevice> device, std::chrono::milliseconds period,
                 EventHub& events, std::string location, std::function<void()> onLost = {},
                 std::shared_ptr<PollHealth> health = nullptr);
    ~DeviceWorker();
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    // Starts polling (devices without parameters, in DFU mode, are not polled).
    void start();
    // Stops polling and waits for the thread; the device stays open.
    void stop();
    // Stops polling for a firmware update, which takes the device over.
    void beginUpdate();
    // Stops polling and closes the device (it left, or the daemon ends).
    void close();

    const ORV::OrvaneDeviceID& id() const { return id_; }
    const std::string& serial() const { return id_.serialNumber; }
    bool inDfuMode() const { return info_ && info_->inDFU; }
    State state() const { return state_.load(); }
    std::chrono::milliseconds period() const { return period_; }

    // How its polling fares, across reopenings.
    const std::shared_ptr<PollHealth>& health() const { return health_; }
    // In a run of failed polls: lost, reopened but not yet polled well, or not reopened.
    bool failing() const { return state() != State::Updating && health_->failing(); }

    // serial, model, vid, pid, mode, api, firmware, location, poll_ms, state (running,
    // failing, updating, stopped), failures, poll_errors, reconnects, ...
    nlohmann::json describe() const;

    // Keeps the polling thread away while a request uses the device.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // The device and its parameter session (null in DFU mode); use under lock().
    ORV::OrvaneDevice& device() const { return *device_; }
    const std::shared_ptr<ORV::OrvaneDevice>& sharedDevice() const { return device_; }
    const std::shared_ptr<ORV::SessionAPI>& session() const { return session_; }
    // Publishes what changed since the last look; call under lock().
    void publishChanges();
    // Marks the device as failed (a request saw it go); call under lock().
    void markLost(const std::string& reason);

private:
    void run();
    void tickOnce();
    void publishMeters();
    void lose(const std::string& reason, bool pollError);

    const std::shared_ptr<ORV::OrvaneDevice> device_;
    const ORV::OrvaneDeviceID id_;
    const std::optional<ORV::OrvaneDeviceInfo> info_;
    const std::chrono::milliseconds period_;
    EventHub& events_;
    const std::string location_;
    const std::function<void()> onLost_;
    const std::shared_ptr<PollHealth> health_;
    std::shared_ptr<ORV::SessionAPI> session_;

    std::mutex mutex_;
    std::atomic<State> state_{State::Running};
    // The readable settings and status values, and what they held at the last look.
    std::vector<ORV::SessionAPI::Param> watched_;
    std::vector<ORV::ParamValue> last_;
    std::vector<ORV::SessionAPI::Param> meters_;
    std::chrono::steady_clock::time_point lastMeterFrame_{};

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::thread thread_;
};

} // namespace vexad
