#pragma once

#include "transport/usb/IUsbOs.h"

#include <VexaAPI/OrvaneDeviceDetectorThread.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ORV {

// The detector over the USB stack's device monitor: a udev monitor on Linux (poll() on its
// socket and on an eventfd that stopping writes), the bus's plug notifications on the
// emulated bus. The thread lists the devices already attached and reports them before the
// constructor returns, then reports arrivals and removals until the destructor stops it.
// Every reported arrival gets exactly one removal, carrying the identity read at arrival;
// devices still attached when the detector stops get none.
class RegistryMonitorDetectorThread final : public OrvaneDeviceDetectorThread::Impl {
public:
    // Throws std::system_error when the thread cannot be started.
    RegistryMonitorDetectorThread(OrvaneDeviceDetectorThread::Callback callback,
                                  const OrvaneDeviceConf& conf);
    // Stops and joins the thread: no callback runs after it returns.
    ~RegistryMonitorDetectorThread() override;

    // The thread works on this object's address: it is neither copied nor moved.
    RegistryMonitorDetectorThread(const RegistryMonitorDetectorThread&) = delete;
    RegistryMonitorDetectorThread& operator=(const RegistryMonitorDetectorThread&) = delete;

private:
    struct Data {
        OrvaneDeviceConf conf;
        OrvaneDeviceDetectorThread::Callback callback;
        std::shared_ptr<Pellix::IUsbOs> os;
        // Null when the stack cannot watch; then only the devices listed at start are seen.
        std::unique_ptr<Pellix::IUsbRegistryMonitor> monitor;
        // Reported devices by registry key, with the identity read at arrival. Touched only
        // by the detector thread.
        std::map<std::string, OrvaneDeviceID> watched;
        // Stopping without a monitor.
        std::mutex stopMutex;
        std::condition_variable stopSignal;
        bool stopping = false;
    };

    void run(std::promise<void>& ready);
    void arrived(const Pellix::RegistryEntry& entry);
    void removed(const std::string& key);
    void notify(const OrvaneDeviceID& id, bool present);

    Data data_;
    std::thread thread_;
};

} // namespace ORV
