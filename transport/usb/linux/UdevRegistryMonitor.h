#pragma once

#include "transport/usb/IUsbOs.h"

#include <atomic>
#include <memory>

struct udev;
struct udev_monitor;

namespace Pellix {

// Arrivals and removals of USB devices from a udev monitor ("udev" netlink source, so that
// events come after udev has set the device up). WaitForEvents polls the monitor socket
// and an eventfd that Stop() writes, so a waiting detector thread wakes at once.
class UdevRegistryMonitor final : public IUsbRegistryMonitor {
public:
    // Null when udev or the eventfd cannot be set up.
    static std::unique_ptr<UdevRegistryMonitor> Create();
    ~UdevRegistryMonitor() override;

    bool WaitForEvents(std::vector<RegistryEvent>& events, int timeoutMs) override;
    void Stop() override;

private:
    UdevRegistryMonitor(udev* context, udev_monitor* monitor, int stopFd);
    void Drain(std::vector<RegistryEvent>& events);

    udev* context_;
    udev_monitor* monitor_;
    int stopFd_;
    std::atomic<bool> stopped_{false};
};

} // namespace Pellix
