#pragma once

#include "transport/usb/UsbRegistryOs.h"
#include "transport/usb/emulation/EmulatedBus.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Pellix {

// A device of the bus as the registry snapshot holds it.
struct EmulatedDeviceNode final : UsbDeviceNode {
    ORV::Emulation::EmulatedBus::Impl::SlotPtr slot;
};

// The USB seam over an in-process emulated bus: the registry lists the bus's devices, user
// clients reach them through the bus's wire and host-side state, and the device monitor
// receives the bus's plug and unplug events.
class EmulatedUsbOs final : public UsbRegistryOs {
public:
    static std::shared_ptr<EmulatedUsbOs>
    Create(std::shared_ptr<ORV::Emulation::EmulatedBus::Impl> bus);

    std::unique_ptr<IUsbRegistryMonitor> CreateDeviceMonitor() override;

    // Use Create: clients hold the stack through shared_from_this.
    explicit EmulatedUsbOs(std::shared_ptr<ORV::Emulation::EmulatedBus::Impl> bus);

protected:
    std::vector<std::shared_ptr<const UsbDeviceNode>> SnapshotDevices() override;
    TSTATUS OpenDevice(const std::shared_ptr<const UsbDeviceNode>& device,
                       std::unique_ptr<IUsbDeviceClient>& client) override;
    TSTATUS OpenInterface(const std::shared_ptr<const UsbDeviceNode>& device,
                          const UsbDescriptors::InterfaceFields& interface,
                          std::unique_ptr<IUsbInterfaceClient>& client) override;

private:
    // As LinuxUsbOs: the opening of a device right after its arrival is retried this long.
    static constexpr auto kRecentArrivalWindow = std::chrono::seconds(3);
    static constexpr auto kOpenRetryBudget = std::chrono::milliseconds(1000);
    static constexpr auto kOpenRetryStep = std::chrono::milliseconds(20);

    // The open file of the device that this stack's clients share, opening it when no
    // client holds one: as one process's libusb handle, one file descriptor per device.
    TSTATUS File(const std::shared_ptr<const EmulatedDeviceNode>& node,
                 std::shared_ptr<ORV::Emulation::EmulatedBus::Impl::OpenFile>& file);

    std::shared_ptr<ORV::Emulation::EmulatedBus::Impl> bus_;
    std::mutex filesMutex_;
    std::map<const ORV::Emulation::EmulatedBus::Impl::Slot*,
             std::weak_ptr<ORV::Emulation::EmulatedBus::Impl::OpenFile>>
        files_;
    // Snapshot nodes of the attached devices, rebuilt only when a device comes or goes or
    // changes its configuration: a slot's descriptors and properties never change.
    std::mutex nodesMutex_;
    std::vector<std::shared_ptr<const UsbDeviceNode>> nodes_;
};

} // namespace Pellix
