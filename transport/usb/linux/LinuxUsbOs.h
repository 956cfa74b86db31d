#pragma once

#include "support/Clock.h"
#include "transport/usb/UsbRegistryOs.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct libusb_context;

namespace Pellix {

class LibusbDeviceHandle;
struct LinuxDeviceNode;

// The USB seam on Linux. The registry is sysfs read through libudev (listing, properties,
// the kernel's cached descriptors, the monitor); nothing is opened to list. Device access
// is libusb-1.0, with one libusb context created on the first open and one handle per
// device shared by its clients.
class LinuxUsbOs final : public UsbRegistryOs {
public:
    struct Options {
        // The clock of the open retry; null takes the process clock.
        std::shared_ptr<ORV::Support::Clock> clock;
        // How long an open may be retried right after an arrival (once per arrival), and the
        // pause between.
        std::chrono::milliseconds openRetryBudget{1000};
        std::chrono::milliseconds openRetryStep{20};
        // A device set up by udev less than this long ago counts as just arrived.
        std::chrono::microseconds recentArrivalWindow{std::chrono::seconds(3)};
        // Where the kernel's /proc is: the audio driver publishes its streams' rates there.
        std::string procRoot = "/proc";
    };

    LinuxUsbOs();
    explicit LinuxUsbOs(Options options);
    ~LinuxUsbOs() override;

    std::unique_ptr<IUsbRegistryMonitor> CreateDeviceMonitor() override;

protected:
    std::vector<std::shared_ptr<const UsbDeviceNode>> SnapshotDevices() override;
    TSTATUS OpenDevice(const std::shared_ptr<const UsbDeviceNode>& device,
                       std::unique_ptr<IUsbDeviceClient>& client) override;
    TSTATUS OpenInterface(const std::shared_ptr<const UsbDeviceNode>& device,
                          const UsbDescriptors::InterfaceFields& interface,
                          std::unique_ptr<IUsbInterfaceClient>& client) override;

private:
    // The shared handle of the device, opening it (with the arrival retry) when no client
    // holds one.
    TSTATUS Handle(const LinuxDeviceNode& node, std::shared_ptr<LibusbDeviceHandle>& handle);
    TSTATUS OpenOnce(const LinuxDeviceNode& node, std::shared_ptr<LibusbDeviceHandle>& handle);
    // How long an open of the device under `key` may be retried: the budget when it has
    // just arrived and was not waited for yet, else nothing.
    ORV::Support::Clock::Duration ArrivalRetryBudget(const LinuxDeviceNode& node,
                                                     const std::string& key);
    TSTATUS Context(libusb_context*& context);

    Options options_;
    std::mutex mutex_;
    libusb_context* context_ = nullptr;
    std::map<std::string, std::weak_ptr<LibusbDeviceHandle>> handles_;
    // Arrivals whose open was already waited for, with when.
    std::map<std::string, ORV::Support::Clock::TimePoint> arrivalWaits_;
};

} // namespace Pellix
