/*
 * Implements a client for one interface of a device on Linux. Class, subclass and number come from
 * the descriptor fields given at construction. Open and close take and give back one counted claim
 * on the libusb handle shared with the device client, so both use the same usbfs claims; the
 * destructor closes.
 */
#include "transport/usb/linux/LinuxInterfaceClient.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/linux/LinuxUsbStatus.h"

#include <libusb.h>

namespace Pellix {

using namespace IOReturn;

LinuxInterfaceClient::LinuxInterfaceClient(std::shared_ptr<UsbRegistryOs> os,
                                           std::shared_ptr<const LinuxDeviceNode> node,
                                           std::shared_ptr<LibusbDeviceHandle> handle,
                                           const UsbDescriptors::InterfaceFields& fields)
    : os_(std::move(os)), node_(std::move(node)), handle_(std::move(handle)), fields_(fields) {}

LinuxInterfaceClient::~LinuxInterfaceClient() {
    USBInterfaceClose();
}

// The interface is claimed at most once per client. A failed claim leaves claimed_ false, so close
// never releases a claim this client did not get.
TSTATUS LinuxInterfaceClient::USBInterfaceOpen() {
    if (claimed_) {
        return kIOReturnSuccess;
    }
    TSTATUS status = handle_->Claim(fields_.bInterfaceNumber);
    claimed_ = status == kIOReturnSuccess;
    return status;
}

TSTATUS LinuxInterfaceClient::USBInterfaceClose() {
    if (claimed_) {
        handle_->Unclaim(fields_.bInterfaceNumber);
        claimed_ = false;
    }
    return kIOReturnSuccess;
}

TSTATUS LinuxInterfaceClient::GetInterfaceClass(uint8_t& v) {
    v = fields_.bInterfaceClass;
    return kIOReturnSuccess;
}

TSTATUS LinuxInterfaceClient::GetInterfaceSubClass(uint8_t& v) {
    v = fields_.bInterfaceSubClass;
    return kIOReturnSuccess;
}

TSTATUS LinuxInterfaceClient::GetInterfaceNumber(uint8_t& v) {
    v = fields_.bInterfaceNumber;
    return kIOReturnSuccess;
}

// Each call creates a new device object for the same node.
TSTATUS LinuxInterfaceClient::GetDevice(IoObject& device) {
    device = os_->NewDeviceHandle(node_);
    return kIOReturnSuccess;
}

TSTATUS LinuxInterfaceClient::SetAlternateInterface(uint8_t alternateSetting) {
    // libusb requires the interface to be claimed before it can change the alternate setting, so
    // this opens implicitly, and the claim stays until close.
    if (TSTATUS status = USBInterfaceOpen(); status != kIOReturnSuccess) {
        return status;
    }
    return LinuxUsbStatus::FromLibusb(libusb_set_interface_alt_setting(
        handle_->get(), fields_.bInterfaceNumber, alternateSetting));
}

} // namespace Pellix
