#include "transport/usb/linux/LinuxDeviceClient.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/linux/LinuxUsbStatus.h"

#include <libusb.h>

namespace Pellix {

using namespace IOReturn;
namespace Desc = UsbDescriptors;

LinuxDeviceClient::LinuxDeviceClient(std::shared_ptr<UsbRegistryOs> os,
                                     std::shared_ptr<const LinuxDeviceNode> node,
                                     std::shared_ptr<LibusbDeviceHandle> handle)
    : os_(std::move(os)), node_(std::move(node)), handle_(std::move(handle)),
      fields_(Desc::ParseDeviceDescriptor(node_->descriptors.device)) {}

LinuxDeviceClient::~LinuxDeviceClient() {
    USBDeviceClose();
}

TSTATUS LinuxDeviceClient::USBDeviceOpen() {
    if (exclusive_) {
        return kIOReturnSuccess;
    }
    TSTATUS status = handle_->AcquireExclusive();
    exclusive_ = status == kIOReturnSuccess;
    return status;
}

TSTATUS LinuxDeviceClient::USBDeviceClose() {
    for (uint8_t interface : claimed_) {
        handle_->Unclaim(interface);
    }
    claimed_.clear();
    if (exclusive_) {
        handle_->ReleaseExclusive();
        exclusive_ = false;
    }
    return kIOReturnSuccess;
}

template <typename T> TSTATUS LinuxDeviceClient::Field(T& out, T Fields::*member) const {
    if (!fields_) {
        return kIOReturnError;
    }
    out = (*fields_).*member;
    return kIOReturnSuccess;
}

TSTATUS LinuxDeviceClient::GetDeviceVendor(uint16_t& v) {
    return Field(v, &Fields::idVendor);
}
TSTATUS LinuxDeviceClient::GetDeviceProduct(uint16_t& v) {
    return Field(v, &Fields::idProduct);
}
TSTATUS LinuxDeviceClient::GetDeviceReleaseNumber(uint16_t& v) {
    return Field(v, &Fields::bcdDevice);
}
TSTATUS LinuxDeviceClient::GetNumberOfConfigurations(uint8_t& v) {
    return Field(v, &Fields::bNumConfigurations);
}
TSTATUS LinuxDeviceClient::USBGetManufacturerStringIndex(uint8_t& v) {
    return Field(v, &Fields::iManufacturer);
}
TSTATUS LinuxDeviceClient::USBGetProductStringIndex(uint8_t& v) {
    return Field(v, &Fields::iProduct);
}
TSTATUS LinuxDeviceClient::USBGetSerialNumberStringIndex(uint8_t& v) {
    return Field(v, &Fields::iSerialNumber);
}

TSTATUS LinuxDeviceClient::GetDeviceSpeed(uint8_t& speed) {
    if (auto code = node_->properties.uint8(RegistryKeys::kDeviceSpeed)) {
        speed = *code;
        return kIOReturnSuccess;
    }
    switch (libusb_get_device_speed(libusb_get_device(handle_->get()))) {
    case LIBUSB_SPEED_LOW:
        speed = 0;
        return kIOReturnSuccess;
    case LIBUSB_SPEED_FULL:
        speed = 1;
        return kIOReturnSuccess;
    case LIBUSB_SPEED_HIGH:
        speed = 2;
        return kIOReturnSuccess;
    case LIBUSB_SPEED_SUPER:
        speed = 3;
        return kIOReturnSuccess;
    case LIBUSB_SPEED_SUPER_PLUS:
        speed = 4;
        return kIOReturnSuccess;
    default:
        return kIOReturnError;
    }
}

TSTATUS LinuxDeviceClient::GetLocationID(uint32_t& locationId) {
    if (auto location = node_->properties.uint32(RegistryKeys::kLocationId)) {
        locationId = *location;
        return kIOReturnSuccess;
    }
    return kIOReturnError;
}

TSTATUS LinuxDeviceClient::GetConfigurationDescriptorPtr(uint8_t index,
                                                         const uint8_t*& descriptor) {
    descriptor = nullptr;
    const auto& configurations = node_->descriptors.configurations;
    if (index >= configurations.size()) {
        return kIOReturnBadArgument;
    }
    descriptor = configurations[index].data();
    return kIOReturnSuccess;
}

TSTATUS LinuxDeviceClient::GetConfiguration(uint8_t& configurationValue) {
    int value = 0;
    if (int r = libusb_get_configuration(handle_->get(), &value); r < 0) {
        return LinuxUsbStatus::FromLibusb(r);
    }
    configurationValue = static_cast<uint8_t>(value < 0 ? 0 : value);
    return kIOReturnSuccess;
}

TSTATUS LinuxDeviceClient::SetConfiguration(uint8_t configurationValue) {
    // The kernel refuses any SET_CONFIGURATION while a driver holds an interface (the audio
    // driver always does), also for the configuration already active: selecting that one
    // changes nothing and sends nothing.
    uint8_t current = 0;
    if (GetConfiguration(current) == kIOReturnSuccess && current == configurationValue) {
        return kIOReturnSuccess;
    }
    return LinuxUsbStatus::FromLibusb(libusb_set_configuration(handle_->get(), configurationValue));
}

TSTATUS LinuxDeviceClient::CreateInterfaceIterator(const InterfaceRequest& request,
                                                   IoObject& iterator) {
    uint8_t current = 0;
    if (TSTATUS status = GetConfiguration(current); status != kIOReturnSuccess) {
        return status;
    }
    iterator = os_->NewInterfaceIterator(node_, node_->configurationWithValue(current), request);
    return kIOReturnSuccess;
}

void LinuxDeviceClient::ClaimForRequest(uint8_t interface) {
    if (claimed_.count(interface) != 0) {
        return;
    }
    uint8_t current = node_->activeConfiguration;
    GetConfiguration(current);
    for (const auto& f : Desc::ListInterfaces(node_->configurationWithValue(current), true)) {
        const bool vendor = f.bInterfaceClass == 0xFF;
        const bool dfu = f.bInterfaceClass == 0xFE && f.bInterfaceSubClass == 0x01;
        if (f.bInterfaceNumber == interface && (vendor || dfu)) {
            // A failed claim is no failure here: the kernel then decides on the request.
            if (handle_->Claim(interface) == kIOReturnSuccess) {
                claimed_.insert(interface);
            }
            return;
        }
    }
}

TSTATUS LinuxDeviceClient::DeviceRequestTO(DeviceRequest& request) {
    request.wLenDone = 0;
    if (request.wLength != 0 && request.data == nullptr) {
        return kIOReturnBadArgument;
    }
    constexpr uint8_t kRecipientMask = 0x1F;
    constexpr uint8_t kRecipientInterface = 0x01;
    if ((request.bmRequestType & kRecipientMask) == kRecipientInterface) {
        ClaimForRequest(static_cast<uint8_t>(request.wIndex & 0xFF));
    }
    uint32_t timeout = request.completionTimeoutMs;
    if (timeout == 0) {
        timeout = request.noDataTimeoutMs != 0 ? request.noDataTimeoutMs : kDefaultTimeoutMs;
    }
    const int r = libusb_control_transfer(
        handle_->get(), request.bmRequestType, request.bRequest, request.wValue, request.wIndex,
        static_cast<unsigned char*>(request.data), request.wLength, timeout);
    if (r < 0) {
        return LinuxUsbStatus::FromLibusb(r);
    }
    request.wLenDone = std::min<uint32_t>(static_cast<uint32_t>(r), request.wLength);
    return kIOReturnSuccess;
}

} // namespace Pellix
