/*
 * Implements a device client for one device on Linux. Identity fields come from the device
 * descriptor that the constructor parses once from the sysfs snapshot. Configuration and control
 * requests go to libusb through the handle shared with the device's interface clients. Driver and
 * sample-rate queries read udev and /proc. Open and close pair with the handle's exclusive flag,
 * and close also returns the interfaces that requests claimed implicitly; the destructor closes,
 * so a destroyed client gives back its claims.
 */
#include "transport/usb/linux/LinuxDeviceClient.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/KernelInterfaceRules.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/linux/LinuxUsbStatus.h"
#include "transport/usb/linux/ProcAsoundStreamRate.h"
#include "transport/usb/linux/UdevSoundCard.h"

#include <libudev.h>
#include <libusb.h>

#include <fmt/format.h>

namespace Pellix {

using namespace IOReturn;
namespace Desc = UsbDescriptors;

LinuxDeviceClient::LinuxDeviceClient(std::shared_ptr<UsbRegistryOs> os,
                                     std::shared_ptr<const LinuxDeviceNode> node,
                                     std::shared_ptr<LibusbDeviceHandle> handle,
                                     std::string procRoot)
    : os_(std::move(os)), node_(std::move(node)), handle_(std::move(handle)),
      fields_(Desc::ParseDeviceDescriptor(node_->descriptors.device)),
      procRoot_(std::move(procRoot)) {}

LinuxDeviceClient::~LinuxDeviceClient() {
    USBDeviceClose();
}

// A second open on the same client succeeds without asking the handle again. A failed acquire
// leaves exclusive_ false, so close will not release another client's exclusivity.
TSTATUS LinuxDeviceClient::USBDeviceOpen() {
    if (exclusive_) {
        return kIOReturnSuccess;
    }
    TSTATUS status = handle_->AcquireExclusive();
    exclusive_ = status == kIOReturnSuccess;
    return status;
}

// Releases only the claims that ClaimForRequest recorded, each once, and always succeeds.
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

// Every descriptor getter reads through this member pointer. When the snapshot's device descriptor
// did not parse, each getter fails with kIOReturnError and leaves its output untouched.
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

// A speed code stored with the node takes precedence. Otherwise libusb's speed maps to 0 (low)
// through 4 (super-plus), and any other value is an error.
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

// Without the property there is no fallback, and the location is an error.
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
    // index counts positions in the snapshot's list and is not a bConfigurationValue. The pointer
    // stays nullptr when the index is out of range and points into node_'s storage otherwise.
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
    // A negative value is reported as 0, the value of an unconfigured device.
    configurationValue = static_cast<uint8_t>(value < 0 ? 0 : value);
    return kIOReturnSuccess;
}

TSTATUS LinuxDeviceClient::SetConfiguration(uint8_t configurationValue) {
    // The kernel refuses any SET_CONFIGURATION while a driver holds an interface (the audio
    // driver always does), also for the configuration already active: selecting that one
    // changes nothing and sends nothing.
    uint8_t current = 0;
    // If reading the current configuration fails, the request still goes to libusb. For example,
    // with configuration 1 active, asking for 1 succeeds with no traffic, while asking for 2
    // reaches the kernel.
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
    // Uses the configuration active on the device now, not the snapshot's activeConfiguration.
    iterator = os_->NewInterfaceIterator(node_, node_->configurationWithValue(current), request);
    return kIOReturnSuccess;
}

void LinuxDeviceClient::ClaimForRequest(uint8_t interface) {
    if (claimed_.count(interface) != 0) {
        return;
    }
    // The snapshot's value is only the fallback: GetConfiguration returns before writing when
    // libusb fails.
    uint8_t current = node_->activeConfiguration;
    GetConfiguration(current);
    // Only the first descriptor with this number decides. An interface that is not listed, or that
    // the rule does not cover, is not remembered, so each later request checks it again.
    for (const auto& f : Desc::ListInterfaces(node_->configurationWithValue(current), true)) {
        if (f.bInterfaceNumber == interface && KernelInterfaceRules::IsClaimedBeforeRequests(f)) {
            // A failed claim is no failure here: the kernel then decides on the request.
            if (handle_->Claim(interface) == kIOReturnSuccess) {
                claimed_.insert(interface);
            }
            // A failed claim is not recorded either, so the next request to the interface tries
            // the claim again.
            return;
        }
    }
}

TSTATUS LinuxDeviceClient::DeviceRequestTO(DeviceRequest& request) {
    request.wLenDone = 0;
    // wLenDone is zeroed first, so every error path reports no bytes moved.
    if (request.wLength != 0 && request.data == nullptr) {
        return kIOReturnBadArgument;
    }
    // The recipient is in the low five bits, and for an interface recipient the low byte of wIndex
    // is the interface. For example, bmRequestType 0x21 with wIndex 0x0102 targets interface 2.
    constexpr uint8_t kRecipientMask = 0x1F;
    constexpr uint8_t kRecipientInterface = 0x01;
    if ((request.bmRequestType & kRecipientMask) == kRecipientInterface) {
        ClaimForRequest(static_cast<uint8_t>(request.wIndex & 0xFF));
    }
    // Precedence is the completion timeout, then the no-data timeout, then kDefaultTimeoutMs. For
    // example, 0 and 0 give 5000 ms.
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
    // The byte count libusb returns is capped at the requested length.
    request.wLenDone = std::min<uint32_t>(static_cast<uint32_t>(r), request.wLength);
    return kIOReturnSuccess;
}

namespace {

// The driver sysfs shows for an interface entry: nothing when the entry is missing, an
// empty name when it has none.
std::optional<std::string> SysfsInterfaceDriver(const std::string& syspath) {
    // Each call opens its own udev context and releases it before returning.
    udev* context = udev_new();
    if (context == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> driver;
    // The bound driver comes first and the DRIVER property second. An entry with neither yields an
    // empty name, while a missing entry yields nullopt.
    if (udev_device* interface = udev_device_new_from_syspath(context, syspath.c_str())) {
        const char* name = udev_device_get_driver(interface);
        if (name == nullptr) {
            name = udev_device_get_property_value(interface, "DRIVER");
        }
        driver = name != nullptr ? name : "";
        udev_device_unref(interface);
    }
    udev_unref(context);
    return driver;
}

} // namespace

TSTATUS LinuxDeviceClient::GetInterfaceDriver(uint8_t interfaceNumber, std::string& driver) {
    driver.clear();
    uint8_t current = node_->activeConfiguration;
    GetConfiguration(current);
    // The interface entry beside the device: "1-2.3:1.0" below ".../1-2.3".
    const std::string sysname = node_->syspath.substr(node_->syspath.rfind('/') + 1);
    const std::string syspath =
        fmt::format("{}/{}:{}.{}", node_->syspath, sysname, current, interfaceNumber);
    if (auto name = SysfsInterfaceDriver(syspath)) {
        driver = std::move(*name);
    }
    // Nothing in sysfs: ask usbfs, which tells only whether a driver other than usbfs
    // holds the interface.
    if (driver.empty() && libusb_kernel_driver_active(handle_->get(), interfaceNumber) == 1) {
        driver = "unknown kernel driver";
    }
    return kIOReturnSuccess;
}

TSTATUS LinuxDeviceClient::GetAudioDriverSampleRate(uint32_t& hertz) {
    hertz = 0;
    // There are two failures: kIOReturnNotFound when udev shows no card, and kIOReturnNotReady
    // when the card has no running stream rate. hertz stays 0 in both.
    const auto card = FindSoundCardOfUsbDevice(node_->syspath);
    if (!card) {
        return kIOReturnNotFound;
    }
    const auto rate = ReadRunningStreamRate(procRoot_, *card);
    if (!rate) {
        return kIOReturnNotReady;
    }
    hertz = *rate;
    return kIOReturnSuccess;
}

} // namespace Pellix
