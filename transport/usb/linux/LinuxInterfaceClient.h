#pragma once

#include "transport/usb/UsbRegistryOs.h"
#include "transport/usb/linux/LibusbDeviceHandle.h"
#include "transport/usb/linux/UdevDeviceReader.h"

#include <memory>

namespace Pellix {

// An interface client over the device's shared libusb handle. Opening claims the interface
// without detaching any kernel driver, so an audio interface that snd-usb-audio owns
// stays with it (the claim fails with kIOReturnBusy).
class LinuxInterfaceClient final : public IUsbInterfaceClient {
public:
    LinuxInterfaceClient(std::shared_ptr<UsbRegistryOs> os,
                         std::shared_ptr<const LinuxDeviceNode> node,
                         std::shared_ptr<LibusbDeviceHandle> handle,
                         const UsbDescriptors::InterfaceFields& fields);
    ~LinuxInterfaceClient() override;

    TSTATUS USBInterfaceOpen() override;
    TSTATUS USBInterfaceClose() override;
    TSTATUS GetInterfaceClass(uint8_t& interfaceClass) override;
    TSTATUS GetInterfaceSubClass(uint8_t& interfaceSubClass) override;
    TSTATUS GetInterfaceNumber(uint8_t& interfaceNumber) override;
    TSTATUS GetDevice(IoObject& device) override;
    // libusb selects alternate settings only on a claimed interface: claims it if needed.
    TSTATUS SetAlternateInterface(uint8_t alternateSetting) override;

private:
    std::shared_ptr<UsbRegistryOs> os_;
    std::shared_ptr<const LinuxDeviceNode> node_;
    std::shared_ptr<LibusbDeviceHandle> handle_;
    UsbDescriptors::InterfaceFields fields_;
    bool claimed_ = false;
};

} // namespace Pellix
