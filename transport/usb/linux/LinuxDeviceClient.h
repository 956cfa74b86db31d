#pragma once

#include "transport/usb/UsbRegistryOs.h"
#include "transport/usb/linux/LibusbDeviceHandle.h"
#include "transport/usb/linux/UdevDeviceReader.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Pellix {

// A device client over a shared libusb handle. Descriptors, identity, speed and location
// come from the sysfs snapshot (no device traffic); requests go through libusb.
class LinuxDeviceClient final : public IUsbDeviceClient {
public:
    // Timeout of a request that asked for none: libusb would otherwise wait for ever.
    static constexpr uint32_t kDefaultTimeoutMs = 5000;

    // `procRoot`: where the kernel's /proc is (tests give a directory of their own).
    LinuxDeviceClient(std::shared_ptr<UsbRegistryOs> os,
                      std::shared_ptr<const LinuxDeviceNode> node,
                      std::shared_ptr<LibusbDeviceHandle> handle, std::string procRoot = "/proc");
    ~LinuxDeviceClient() override;

    TSTATUS USBDeviceOpen() override;
    TSTATUS USBDeviceClose() override;
    TSTATUS GetDeviceVendor(uint16_t& vendor) override;
    TSTATUS GetDeviceProduct(uint16_t& product) override;
    TSTATUS GetDeviceReleaseNumber(uint16_t& bcdDevice) override;
    TSTATUS GetNumberOfConfigurations(uint8_t& count) override;
    TSTATUS USBGetManufacturerStringIndex(uint8_t& index) override;
    TSTATUS USBGetProductStringIndex(uint8_t& index) override;
    TSTATUS USBGetSerialNumberStringIndex(uint8_t& index) override;
    TSTATUS GetDeviceSpeed(uint8_t& speed) override;
    TSTATUS GetLocationID(uint32_t& locationId) override;
    TSTATUS GetConfigurationDescriptorPtr(uint8_t index, const uint8_t*& descriptor) override;
    TSTATUS GetConfiguration(uint8_t& configurationValue) override;
    TSTATUS SetConfiguration(uint8_t configurationValue) override;
    TSTATUS CreateInterfaceIterator(const InterfaceRequest& request, IoObject& iterator) override;
    TSTATUS DeviceRequestTO(DeviceRequest& request) override;
    // sysfs's "driver" of the interface (or udev's DRIVER property); where sysfs names
    // none, usbfs's answer whether a kernel driver holds it.
    TSTATUS GetInterfaceDriver(uint8_t interfaceNumber, std::string& driver) override;
    // The sound card udev shows under one of the device's interfaces, and the rate of its
    // running stream in /proc/asound.
    TSTATUS GetAudioDriverSampleRate(uint32_t& hertz) override;

private:
    using Fields = UsbDescriptors::DeviceDescriptorFields;
    template <typename T> TSTATUS Field(T& out, T Fields::*member) const;
    // Claims a vendor-specific or DFU interface of the active configuration before the
    // first request to it (those have no kernel driver; the kernel would otherwise claim
    // class requests implicitly and may refuse). Audio interfaces stay with their driver.
    void ClaimForRequest(uint8_t interface);

    std::shared_ptr<UsbRegistryOs> os_;
    std::shared_ptr<const LinuxDeviceNode> node_;
    std::shared_ptr<LibusbDeviceHandle> handle_;
    std::optional<Fields> fields_;
    std::set<uint8_t> claimed_;
    bool exclusive_ = false;
    std::string procRoot_;
};

} // namespace Pellix
