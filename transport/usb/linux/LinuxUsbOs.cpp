/*
 * Lists USB devices through libudev and opens them through libusb, handing out device and
 * interface clients that share one libusb handle per device. SnapshotDevices turns each udev
 * "usb_device" entry into a LinuxDeviceNode. OpenDevice and OpenInterface both go through Handle,
 * which reuses a live handle from a weak-pointer map or opens a new one with OpenOnce, retrying
 * right after an arrival. mutex_ guards the lazily created libusb context, the handle map and the
 * arrival-wait map, and Context must be called with it held.
 */
#include "transport/usb/linux/LinuxUsbOs.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/OpenRetry.h"
#include "transport/usb/linux/LibusbDeviceHandle.h"
#include "transport/usb/linux/LinuxDeviceClient.h"
#include "transport/usb/linux/LinuxInterfaceClient.h"
#include "transport/usb/linux/LinuxUsbStatus.h"
#include "transport/usb/linux/UdevDeviceReader.h"
#include "transport/usb/linux/UdevRegistryMonitor.h"

#include <libudev.h>
#include <libusb.h>

namespace Pellix {

using namespace IOReturn;

// Delegates so the default-constructed stack gets the same clock fallback as one built from
// options.
LinuxUsbOs::LinuxUsbOs() : LinuxUsbOs(Options{}) {}

LinuxUsbOs::LinuxUsbOs(Options options) : options_(std::move(options)) {
    // Filled here so Handle and ArrivalRetryBudget can dereference options_.clock without
    // checking.
    if (!options_.clock) {
        options_.clock = ORV::Support::processClock();
    }
}

LinuxUsbOs::~LinuxUsbOs() {
    // Clients hold this stack alive, so no handle is left when it goes.
    if (context_ != nullptr) {
        // context_ is set only after a successful libusb_init in Context, so this exit pairs with
        // exactly one init.
        libusb_exit(context_);
    }
}

std::vector<std::shared_ptr<const UsbDeviceNode>> LinuxUsbOs::SnapshotDevices() {
    std::vector<std::shared_ptr<const UsbDeviceNode>> nodes;
    // A fresh udev context per snapshot; when it cannot be created, the listing is empty rather
    // than an error.
    udev* context = udev_new();
    if (context == nullptr) {
        return nodes;
    }
    udev_enumerate* enumerate = udev_enumerate_new(context);
    // Only whole devices (DEVTYPE usb_device) are listed, not their interfaces; if any step fails,
    // nothing is scanned, but the enumerator and context are still released below.
    if (enumerate != nullptr && udev_enumerate_add_match_subsystem(enumerate, "usb") >= 0 &&
        udev_enumerate_add_match_property(enumerate, "DEVTYPE", "usb_device") >= 0 &&
        udev_enumerate_scan_devices(enumerate) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
            udev_device* device =
                udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (device == nullptr) {
                continue; // left between the scan and now
            }
            // Entries without a readable bus number or device address come back null and are left
            // out.
            if (auto node = ReadUdevUsbDevice(device)) {
                nodes.push_back(std::move(node));
            }
            udev_device_unref(device);
        }
    }
    if (enumerate != nullptr) {
        udev_enumerate_unref(enumerate);
    }
    udev_unref(context);
    return nodes;
}

std::unique_ptr<IUsbRegistryMonitor> LinuxUsbOs::CreateDeviceMonitor() {
    return UdevRegistryMonitor::Create();
}

TSTATUS LinuxUsbOs::Context(libusb_context*& context) {
    // Called with mutex_ held.
    if (context_ == nullptr) {
        libusb_context* created = nullptr;
        // On failure context_ stays null, so the next open tries libusb_init again.
        if (int r = libusb_init(&created); r < 0) {
            return LinuxUsbStatus::FromLibusb(r);
        }
        context_ = created;
    }
    context = context_;
    return kIOReturnSuccess;
}

TSTATUS LinuxUsbOs::OpenOnce(const LinuxDeviceNode& node,
                             std::shared_ptr<LibusbDeviceHandle>& handle) {
    libusb_context* context = nullptr;
    {
        // The lock covers only the context lookup: listing and opening run unlocked, so two
        // threads can open the same device at once, and Handle settles which handle is kept.
        std::lock_guard lock(mutex_);
        if (TSTATUS status = Context(context); status != kIOReturnSuccess) {
            return status;
        }
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        return LinuxUsbStatus::FromLibusb(static_cast<int>(count));
    }
    // libusb learns of a new device from its own udev monitor: until then it is not listed.
    TSTATUS status = kIOReturnNoDevice;
    for (ssize_t i = 0; i < count; ++i) {
        // Matched by the same bus number and address that ReadUdevUsbDevice read from sysfs busnum
        // and devnum.
        if (libusb_get_bus_number(list[i]) == node.busNumber &&
            libusb_get_device_address(list[i]) == node.deviceAddress) {
            libusb_device_handle* opened = nullptr;
            const int r = libusb_open(list[i], &opened);
            // For example, LIBUSB_ERROR_ACCESS becomes kIOReturnNotPrivileged, which Handle treats
            // as worth retrying.
            status = LinuxUsbStatus::FromLibusb(r);
            if (r == 0) {
                handle = std::make_shared<LibusbDeviceHandle>(opened);
            }
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return status;
}

TSTATUS LinuxUsbOs::Handle(const LinuxDeviceNode& node,
                           std::shared_ptr<LibusbDeviceHandle>& handle) {
    // The key for syspath ".../1-4" at address 7 is ".../1-4#7"; a device plugged in again gets a
    // new address, so it never reuses the old handle.
    const std::string key = node.syspath + "#" + std::to_string(node.deviceAddress);
    {
        std::lock_guard lock(mutex_);
        // operator[] leaves an empty weak_ptr behind for an unknown key; the sweep after a
        // successful open removes it.
        if (auto existing = handles_[key].lock()) {
            handle = std::move(existing);
            return kIOReturnSuccess;
        }
    }
    std::shared_ptr<LibusbDeviceHandle> opened;
    auto attempt = [&] { return OpenOnce(node, opened); };
    // Worth another try only while the device is still there: one that left since the
    // listing is gone for good.
    auto transient = [&](TSTATUS status) {
        // Only "no device" and "not privileged" are retried, and only while the device is still at
        // its path with its address; Busy or an I/O error returns at once.
        return (status == kIOReturnNoDevice || status == kIOReturnNotPrivileged) &&
               ReadArrivalState(node, options_.recentArrivalWindow) != ArrivalState::Gone;
    };
    TSTATUS status = attempt();
    if (status != kIOReturnSuccess && transient(status)) {
        // The budget is openRetryBudget (1000 ms by default), with steps of openRetryStep (20 ms),
        // for the first open after an arrival, and zero otherwise.
        status = RetryWhileTransient(*options_.clock, ArrivalRetryBudget(node, key),
                                     options_.openRetryStep, attempt, transient);
    }
    if (status != kIOReturnSuccess) {
        return status;
    }
    std::lock_guard lock(mutex_);
    // Another thread may have opened the same device meanwhile: share its handle.
    if (auto existing = handles_[key].lock()) {
        handle = std::move(existing);
    } else {
        // Only a weak reference is kept, so the handle lives as long as some client holds it, and
        // the next open after the last client goes opens the device again.
        handles_[key] = opened;
        handle = std::move(opened);
    }
    // Drops entries whose handles have expired, including empty ones left by lookups that failed
    // to open.
    for (auto it = handles_.begin(); it != handles_.end();) {
        it = it->second.expired() ? handles_.erase(it) : std::next(it);
    }
    return kIOReturnSuccess;
}

ORV::Support::Clock::Duration LinuxUsbOs::ArrivalRetryBudget(const LinuxDeviceNode& node,
                                                             const std::string& key) {
    // Read without the mutex: it asks udev, not this object's state.
    if (ReadArrivalState(node, options_.recentArrivalWindow) != ArrivalState::JustArrived) {
        return ORV::Support::Clock::Duration::zero();
    }
    std::lock_guard lock(mutex_);
    const auto now = options_.clock->now();
    // Past the window a device no longer counts as just arrived, so its entry can go.
    std::erase_if(arrivalWaits_, [&](const auto& entry) {
        return now - entry.second > options_.recentArrivalWindow;
    });
    // One wait per arrival: a device that could not be opened within the budget once is
    // not waited for again by every later open.
    if (!arrivalWaits_.emplace(key, now).second) {
        return ORV::Support::Clock::Duration::zero();
    }
    return options_.openRetryBudget;
}

TSTATUS LinuxUsbOs::OpenDevice(const std::shared_ptr<const UsbDeviceNode>& device,
                               std::unique_ptr<IUsbDeviceClient>& client) {
    auto node = std::dynamic_pointer_cast<const LinuxDeviceNode>(device);
    // A node made by some other registry is not a LinuxDeviceNode and is refused.
    if (!node) {
        return kIOReturnBadArgument;
    }
    std::shared_ptr<LibusbDeviceHandle> handle;
    if (TSTATUS status = Handle(*node, handle); status != kIOReturnSuccess) {
        return status;
    }
    // shared_from_this needs this object to be owned by a shared_ptr; the client keeps it, and so
    // the libusb context, alive.
    client = std::make_unique<LinuxDeviceClient>(shared_from_this(), node, std::move(handle),
                                                 options_.procRoot);
    return kIOReturnSuccess;
}

TSTATUS LinuxUsbOs::OpenInterface(const std::shared_ptr<const UsbDeviceNode>& device,
                                  const UsbDescriptors::InterfaceFields& interface,
                                  std::unique_ptr<IUsbInterfaceClient>& client) {
    auto node = std::dynamic_pointer_cast<const LinuxDeviceNode>(device);
    if (!node) {
        return kIOReturnBadArgument;
    }
    std::shared_ptr<LibusbDeviceHandle> handle;
    if (TSTATUS status = Handle(*node, handle); status != kIOReturnSuccess) {
        return status;
    }
    // An interface client gets the same handle as the device client and any other interface
    // clients of that device.
    client = std::make_unique<LinuxInterfaceClient>(shared_from_this(), node, std::move(handle),
                                                    interface);
    return kIOReturnSuccess;
}

} // namespace Pellix
