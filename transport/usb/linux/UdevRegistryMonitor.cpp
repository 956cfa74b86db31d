/*
 * Watches udev's netlink source for whole USB devices and turns each add or remove into a
 * RegistryEvent. Create acquires a udev context, a monitor filtered to subsystem "usb" and devtype
 * "usb_device", and an eventfd, and the destructor releases all three. WaitForEvents polls the
 * monitor socket and the eventfd together, and Drain empties the socket whenever it is readable.
 * Stop sets a flag and signals the eventfd, and from then on every WaitForEvents call returns
 * false.
 */
#include "transport/usb/linux/UdevRegistryMonitor.h"

#include "transport/usb/linux/UdevDeviceReader.h"

#include <cerrno>
#include <cstring>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Pellix {

// Each failure path releases whatever was already acquired before returning null, so a non-null
// result owns all three handles.
std::unique_ptr<UdevRegistryMonitor> UdevRegistryMonitor::Create() {
    udev* context = udev_new();
    if (context == nullptr) {
        return nullptr;
    }
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        udev_unref(context);
        return nullptr;
    }
    // Non-blocking so that Stop's write can never block.
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::unique_ptr<UdevRegistryMonitor>(new UdevRegistryMonitor(context, monitor, stopFd));
}

UdevRegistryMonitor::UdevRegistryMonitor(udev* context, udev_monitor* monitor, int stopFd)
    : context_(context), monitor_(monitor), stopFd_(stopFd) {}

// Releases the handles in the reverse order of their creation.
UdevRegistryMonitor::~UdevRegistryMonitor() {
    close(stopFd_);
    udev_monitor_unref(monitor_);
    udev_unref(context_);
}

void UdevRegistryMonitor::Stop() {
    stopped_.store(true);
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the fd readable.
    [[maybe_unused]] ssize_t written = write(stopFd_, &one, sizeof one);
}

bool UdevRegistryMonitor::WaitForEvents(std::vector<RegistryEvent>& events, int timeoutMs) {
    // Checking here lets a caller that arrives after Stop return at once, without a poll.
    if (stopped_.load()) {
        return false;
    }
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Any negative timeout becomes -1, an unbounded wait; for example -5 gives -1.
    const int ready = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    // Stop takes priority over pending device events: if both fds are ready, the queued events are
    // left undrained and false is returned.
    if (stopped_.load() || (ready > 0 && (fds[1].revents & POLLIN) != 0)) {
        return false;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        Drain(events);
    }
    // A time-out or an interrupted poll: no events this time.
    return true;
}

void UdevRegistryMonitor::Drain(std::vector<RegistryEvent>& events) {
    // The monitor socket is non-blocking: receive until it is empty.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const char* syspath = udev_device_get_syspath(device);
        if (action != nullptr && syspath != nullptr) {
            if (std::strcmp(action, "add") == 0) {
                if (auto node = ReadUdevUsbDevice(device)) {
                    // An add whose device ReadUdevUsbDevice cannot read produces no event.
                    events.push_back({RegistryEvent::Kind::Arrived, {node->key, node->properties}});
                }
            } else if (std::strcmp(action, "remove") == 0) {
                // A removal is keyed by syspath and carries only the properties left on the
                // removed device.
                events.push_back(
                    {RegistryEvent::Kind::Removed, {syspath, ReadRemovedDeviceProperties(device)}});
            }
        }
        // Each received device is released, whether or not it produced an event.
        udev_device_unref(device);
    }
}

} // namespace Pellix
