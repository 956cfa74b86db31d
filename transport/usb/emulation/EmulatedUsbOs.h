#pragma once

#include "transport/usb/UsbRegistryOs.h"
#include "transport/usb/emulation/EmulatedBus.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Pellix {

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
    std::shared_ptr<ORV::Emulation::EmulatedBus::Impl> bus_;
    // Snapshot nodes of the attached devices, rebuilt only when a device comes or goes or
    // changes its configuration: a slot's descriptors and properties never change.
    std::mutex nodesMutex_;
    std::vector<std::shared_ptr<const UsbDeviceNode>> nodes_;
};

} // namespace Pellix
