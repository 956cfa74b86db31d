#include "core/RegistryMonitorDetectorThread.h"

#include "core/RegistryDeviceIdentity.h"
#include "transport/usb/UsbOsInstaller.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

namespace ORV {

RegistryMonitorDetectorThread::RegistryMonitorDetectorThread(
    OrvaneDeviceDetectorThread::Callback callback, const OrvaneDeviceConf& conf) {
    if (!callback) {
        throw std::invalid_argument("Detector callback must not be empty.");
    }
    data_.conf = conf;
    data_.callback = std::move(callback);
    data_.os = Pellix::ActiveUsbOs();
    // The monitor exists before the first listing, so that nothing attached in between is
    // missed; what shows up in both is reported once.
    data_.monitor = data_.os->CreateDeviceMonitor();

    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    // The thread owns the promise: the constructor may return (and its stack go) while
    // set_value is still finishing on the thread.
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(ready); });
    try {
        started.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

RegistryMonitorDetectorThread::~RegistryMonitorDetectorThread() {
    if (data_.monitor) {
        data_.monitor->Stop();
    }
    {
        std::lock_guard lock(data_.stopMutex);
        data_.stopping = true;
    }
    data_.stopSignal.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RegistryMonitorDetectorThread::run(std::promise<void>& ready) {
    try {
        // What happened before the listing is in the listing: replaying it would report
        // devices that have come and gone after the ones attached now.
        if (data_.monitor) {
            std::vector<Pellix::RegistryEvent> history;
            data_.monitor->WaitForEvents(history, 0);
        }
        for (const Pellix::RegistryEntry& entry : data_.os->ListDevices()) {
            arrived(entry);
        }
    } catch (...) {
        ready.set_exception(std::current_exception());
        return;
    }
    ready.set_value();

    if (!data_.monitor) {
        std::unique_lock lock(data_.stopMutex);
        data_.stopSignal.wait(lock, [this] { return data_.stopping; });
        return;
    }
    std::vector<Pellix::RegistryEvent> events;
    while (data_.monitor->WaitForEvents(events, -1)) {
        for (const Pellix::RegistryEvent& event : events) {
            if (event.kind == Pellix::RegistryEvent::Kind::Arrived) {
                arrived(event.entry);
            } else {
                removed(event.entry.key);
            }
        }
        events.clear();
    }
}

void RegistryMonitorDetectorThread::arrived(const Pellix::RegistryEntry& entry) {
    if (data_.watched.contains(entry.key)) {
        return;
    }
    auto id = registryDeviceIdentity(entry.properties, data_.conf);
    if (!id) {
        return;
    }
    const auto it = data_.watched.emplace(entry.key, std::move(*id)).first;
    notify(it->second, true);
}

void RegistryMonitorDetectorThread::removed(const std::string& key) {
    auto it = data_.watched.find(key);
    if (it == data_.watched.end()) {
        return;
    }
    const OrvaneDeviceID id = std::move(it->second);
    data_.watched.erase(it);
    notify(id, false);
}

void RegistryMonitorDetectorThread::notify(const OrvaneDeviceID& id, bool present) {
    // An exception leaving the host's callback would end the process on this thread.
    try {
        data_.callback(id, present);
    } catch (const std::exception& e) {
        spdlog::error("Device detector callback failed: {}", e.what());
    } catch (...) {
        spdlog::error("Device detector callback failed: unknown exception");
    }
}

} // namespace ORV
