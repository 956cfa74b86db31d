/*
 * Wraps an interface client created by a USB stack. OpenOn builds the client, optionally opens it
 * exclusively, and only then adopts both the stack and the client, so a failed open leaves the
 * object closed. The getters forward to the client or answer TSTATUS_NOT_OPENED.
 */
#include "transport/usb/UsbInterface.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/ServiceEnumerator.h"
#include "transport/usb/UsbOsInstaller.h"

namespace Pellix {

UsbInterface::~UsbInterface() {
    Close();
}

TSTATUS UsbInterface::OpenOn(std::shared_ptr<IUsbOs> os, IoObject service, bool exclusive) {
    // Closing first means a failed reopen leaves the object closed rather than holding the
    // previous interface.
    Close();
    std::unique_ptr<IUsbInterfaceClient> client;
    TSTATUS status = os->CreateInterfaceClient(service, client);
    // A success without a client counts as an error, so the exclusive open below never
    // dereferences null.
    if (status == TSTATUS_SUCCESS && !client) {
        status = IOReturn::kIOReturnError;
    }
    if (status == TSTATUS_SUCCESS && exclusive) {
        status = client->USBInterfaceOpen();
    }
    if (status != TSTATUS_SUCCESS) {
        if (client) {
            // The client is closed before it is dropped, whether creation or the exclusive open
            // failed.
            client->USBInterfaceClose();
        }
        return status;
    }
    os_ = std::move(os);
    interface_ = std::move(client);
    return TSTATUS_SUCCESS;
}

TSTATUS UsbInterface::Open(uint32_t service, bool exclusive) {
    return OpenOn(ActiveUsbOs(), service, exclusive);
}

TSTATUS UsbInterface::Open(ServiceEnumerator& enumerator, uint32_t index, bool exclusive) {
    IoObject service = enumerator.GetDevice(index);
    if (service == 0) {
        return TSTATUS_FAILED;
    }
    auto os = enumerator.Os();
    TSTATUS status = OpenOn(os, service, exclusive);
    // The enumerator's reference is released whether or not the open succeeded, since the
    // interface keeps no service handle.
    os->Release(service);
    return status;
}

TSTATUS UsbInterface::Close() {
    if (interface_) {
        interface_->USBInterfaceClose();
        interface_.reset();
    }
    // The stack is dropped after the client, so it stays alive while the client closes.
    os_.reset();
    return TSTATUS_SUCCESS;
}

uint32_t UsbInterface::GetDevice() {
    if (!interface_) {
        return 0;
    }
    IoObject device = 0;
    if (interface_->GetDevice(device) != TSTATUS_SUCCESS) {
        return 0;
    }
    return device;
}

TSTATUS UsbInterface::SetAlternateInterface(uint8_t alternateSetting) {
    return interface_ ? interface_->SetAlternateInterface(alternateSetting) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbInterface::GetInterfaceNumber(uint8_t& number) {
    return interface_ ? interface_->GetInterfaceNumber(number) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbInterface::GetInterfaceClass(uint8_t& interfaceClass) {
    return interface_ ? interface_->GetInterfaceClass(interfaceClass) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbInterface::GetInterfaceSubClass(uint8_t& interfaceSubClass) {
    return interface_ ? interface_->GetInterfaceSubClass(interfaceSubClass) : TSTATUS_NOT_OPENED;
}

} // namespace Pellix
