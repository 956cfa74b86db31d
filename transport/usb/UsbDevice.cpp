/*
 * Wraps a device client from the USB stack. OpenOn creates the client and may open it exclusively;
 * only on success does it take ownership of the client, the service handle and the stack. Close
 * releases all three, and the other calls check device_ first, returning TSTATUS_NOT_OPENED when
 * no device is open. Requests are built as DeviceRequest values and sent through DeviceRequestTO,
 * string replies are decoded by the UsbDescriptors helpers, and most getters forward straight to
 * the client.
 */
#include "transport/usb/UsbDevice.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/ServiceEnumerator.h"
#include "transport/usb/UsbDescriptors.h"
#include "transport/usb/UsbOsInstaller.h"

namespace Pellix {

namespace {
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kStringDescriptorValue = 0x0300;
constexpr uint8_t kStandardDeviceIn = 0x80;
} // namespace

UsbDevice::~UsbDevice() {
    Close();
}

TSTATUS UsbDevice::OpenOn(std::shared_ptr<IUsbOs> os, IoObject service, bool exclusive) {
    // Opening over an already open device first releases the old client and service.
    Close();
    std::unique_ptr<IUsbDeviceClient> client;
    TSTATUS status = os->CreateDeviceClient(service, client);
    // A success status with no client is turned into an error, so device_ is never null after a
    // successful open.
    if (status == TSTATUS_SUCCESS && !client) {
        status = IOReturn::kIOReturnError;
    }
    if (status == TSTATUS_SUCCESS && exclusive) {
        status = client->USBDeviceOpen();
    }
    if (status != TSTATUS_SUCCESS) {
        // On failure nothing is stored: the client is closed, and the service stays the caller's
        // to release.
        if (client) {
            client->USBDeviceClose();
        }
        return status;
    }
    os_ = std::move(os);
    service_ = service;
    device_ = std::move(client);
    return TSTATUS_SUCCESS;
}

TSTATUS UsbDevice::Open(uint32_t service, bool exclusive) {
    return OpenOn(ActiveUsbOs(), service, exclusive);
}

TSTATUS UsbDevice::Open(ServiceEnumerator& enumerator, uint32_t index, bool exclusive) {
    // GetDevice returns a retained handle; on success it passes to this object and is released in
    // Close. The enumerator's stack is used so the handle goes back to the stack that produced it.
    IoObject service = enumerator.GetDevice(index);
    if (service == 0) {
        return TSTATUS_FAILED;
    }
    auto os = enumerator.Os();
    TSTATUS status = OpenOn(os, service, exclusive);
    if (status != TSTATUS_SUCCESS) {
        os->Release(service);
    }
    return status;
}

TSTATUS UsbDevice::Close() {
    if (device_) {
        device_->USBDeviceClose();
        device_.reset();
    }
    // The service is released through the stack saved at open, then both are cleared, so a second
    // Close does nothing.
    if (service_ != 0 && os_) {
        os_->Release(service_);
    }
    service_ = 0;
    os_.reset();
    return TSTATUS_SUCCESS;
}

TSTATUS UsbDevice::ClassOrVendorRequest(uint8_t bmRequestType, uint8_t request, uint16_t value,
                                        uint16_t index, uint32_t timeoutMs, void* buffer,
                                        uint32_t length, uint32_t* transferred) {
    // transferred is zeroed first, so every failure path reports no bytes.
    if (transferred != nullptr) {
        *transferred = 0;
    }
    if (!device_) {
        return TSTATUS_NOT_OPENED;
    }
    // wLength is 16 bits, so longer lengths are refused rather than truncated; a zero length needs
    // no buffer.
    if (length > 0xFFFF || (length != 0 && buffer == nullptr)) {
        return TSTATUS_INVALID_PARAMETER;
    }
    DeviceRequest r;
    r.bmRequestType = bmRequestType;
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = index;
    r.wLength = static_cast<uint16_t>(length);
    r.data = buffer;
    r.noDataTimeoutMs = timeoutMs;
    r.completionTimeoutMs = timeoutMs;
    TSTATUS status = device_->DeviceRequestTO(r);
    // wLenDone is clamped to the requested length, so the caller never sees more bytes than its
    // buffer holds.
    if (status == TSTATUS_SUCCESS && transferred != nullptr) {
        *transferred = std::min<uint32_t>(r.wLenDone, length);
    }
    return status;
}

// bmRequestType is built from a direction/type base and the recipient's low 5 bits. For example,
// ClassRequestIn with recipient 1 sends 0xA0 | 0x01 = 0xA1.
#define VEXA_DIRECTIONAL_REQUEST(name, base)                                                       \
    TSTATUS UsbDevice::name(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,    \
                            uint32_t timeoutMs, void* buffer, uint32_t length,                     \
                            uint32_t* transferred) {                                               \
        return ClassOrVendorRequest(static_cast<uint8_t>((base) | (recipient & 0x1F)), request,    \
                                    value, index, timeoutMs, buffer, length, transferred);         \
    }
VEXA_DIRECTIONAL_REQUEST(ClassRequestIn, 0xA0)
VEXA_DIRECTIONAL_REQUEST(ClassRequestOut, 0x20)
VEXA_DIRECTIONAL_REQUEST(VendorRequestIn, 0xC0)
VEXA_DIRECTIONAL_REQUEST(VendorRequestOut, 0x40)
#undef VEXA_DIRECTIONAL_REQUEST

TSTATUS UsbDevice::StandardStringRequest(uint16_t value, uint16_t languageId,
                                         uint8_t (&buffer)[256], uint32_t& received) {
    // Sends a standard device-to-host GET_DESCRIPTOR for up to 256 bytes. Callers check device_
    // beforehand, and received stays 0 on failure.
    received = 0;
    DeviceRequest r;
    r.bmRequestType = kStandardDeviceIn;
    r.bRequest = kGetDescriptor;
    r.wValue = value;
    r.wIndex = languageId;
    r.wLength = sizeof buffer;
    r.data = buffer;
    r.noDataTimeoutMs = kStringTimeoutMs;
    r.completionTimeoutMs = kStringTimeoutMs;
    TSTATUS status = device_->DeviceRequestTO(r);
    // A short reply that the stack reports as an underrun still carries the bytes received.
    if (status != TSTATUS_SUCCESS && status != IOReturn::kIOReturnUnderrun) {
        return status;
    }
    // The count is clamped to the buffer so the decoders never read past it.
    received = std::min<uint32_t>(r.wLenDone, sizeof buffer);
    return TSTATUS_SUCCESS;
}

TSTATUS UsbDevice::GetUsbStringDescriptorString(uint8_t index, int languageId, char* out,
                                                uint32_t outSize) {
    if (!device_) {
        return TSTATUS_NOT_OPENED;
    }
    if (out == nullptr || outSize == 0) {
        return TSTATUS_INVALID_PARAMETER;
    }
    // out is emptied first, so a failed request leaves an empty string.
    out[0] = '\0';
    uint8_t buffer[256] = {};
    uint32_t received = 0;
    // wValue carries descriptor type 3 in its high byte and the string index in its low byte;
    // index 2 gives 0x0302.
    TSTATUS status = StandardStringRequest(kStringDescriptorValue | index,
                                           static_cast<uint16_t>(languageId), buffer, received);
    if (status != TSTATUS_SUCCESS) {
        return status;
    }
    // A reply shorter than its 2-byte header holds no text.
    if (received < 2) {
        return TSTATUS_FAILED;
    }
    UsbDescriptors::NarrowStringDescriptor({buffer, received}, out, outSize);
    return TSTATUS_SUCCESS;
}

TSTATUS UsbDevice::GetLanguageIdList(uint16_t* out, uint32_t maxCount, uint32_t& count) {
    count = 0;
    if (!device_) {
        return TSTATUS_NOT_OPENED;
    }
    // A null out with maxCount 0 is allowed; LanguageIds then yields a count of 0.
    if (out == nullptr && maxCount != 0) {
        return TSTATUS_INVALID_PARAMETER;
    }
    uint8_t buffer[256] = {};
    uint32_t received = 0;
    // String index 0 with language 0 asks for the list of supported language IDs.
    TSTATUS status = StandardStringRequest(kStringDescriptorValue, 0, buffer, received);
    if (status != TSTATUS_SUCCESS) {
        return status;
    }
    // The header plus at least one 2-byte language ID is required.
    if (received < 4) {
        return TSTATUS_FAILED;
    }
    count = static_cast<uint32_t>(UsbDescriptors::LanguageIds({buffer, received}, out, maxCount));
    return TSTATUS_SUCCESS;
}

const uint8_t* UsbDevice::GetCurrentConfigurationDescriptor() {
    if (!device_) {
        return nullptr;
    }
    uint8_t current = 0;
    // The active bConfigurationValue is needed to pick its descriptor out of the client's list.
    if (device_->GetConfiguration(current) != TSTATUS_SUCCESS) {
        return nullptr;
    }
    // Indexes are tried in order until the client fails or returns no descriptor, and the first
    // whose byte 5 equals the active value wins. With descriptors at indexes 0 and 1 holding
    // values 1 and 2 and an active value of 2, index 1 is returned.
    for (unsigned index = 0; index <= 255; ++index) {
        const uint8_t* descriptor = nullptr;
        if (device_->GetConfigurationDescriptorPtr(static_cast<uint8_t>(index), descriptor) !=
                TSTATUS_SUCCESS ||
            descriptor == nullptr) {
            break;
        }
        // Every descriptor handed out holds at least the 9-byte configuration header.
        if (descriptor[5] == current) {
            return descriptor;
        }
    }
    return nullptr;
}

const uint8_t* UsbDevice::GetConfigurationDescriptorPtr(uint8_t configIndex) {
    if (!device_) {
        return nullptr;
    }
    const uint8_t* descriptor = nullptr;
    if (device_->GetConfigurationDescriptorPtr(configIndex, descriptor) != TSTATUS_SUCCESS) {
        return nullptr;
    }
    return descriptor;
}

TSTATUS UsbDevice::SetConfiguration(uint8_t value) {
    return device_ ? device_->SetConfiguration(value) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::GetNumberOfConfigurations(uint8_t& count) {
    return device_ ? device_->GetNumberOfConfigurations(count) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::GetDeviceSpeed(uint8_t* speed) {
    if (!device_) {
        return TSTATUS_NOT_OPENED;
    }
    // speed is the only output passed by pointer, so it alone is checked for null.
    if (speed == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    return device_->GetDeviceSpeed(*speed);
}

TSTATUS UsbDevice::GetDeviceVendor(uint16_t& vendor) {
    return device_ ? device_->GetDeviceVendor(vendor) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::GetDeviceProduct(uint16_t& product) {
    return device_ ? device_->GetDeviceProduct(product) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::GetDeviceReleaseNumber(uint16_t& bcdDevice) {
    return device_ ? device_->GetDeviceReleaseNumber(bcdDevice) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::GetLocationID(uint32_t& locationId) {
    return device_ ? device_->GetLocationID(locationId) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::GetInterfaceDriver(uint8_t interfaceNumber, std::string& driver) {
    // driver is cleared first, so an unopened device leaves it empty rather than holding an
    // earlier value.
    driver.clear();
    return device_ ? device_->GetInterfaceDriver(interfaceNumber, driver) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::GetAudioDriverSampleRate(uint32_t& hertz) {
    hertz = 0;
    return device_ ? device_->GetAudioDriverSampleRate(hertz) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::USBGetManufacturerStringIndex(uint8_t& index) {
    return device_ ? device_->USBGetManufacturerStringIndex(index) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::USBGetProductStringIndex(uint8_t& index) {
    return device_ ? device_->USBGetProductStringIndex(index) : TSTATUS_NOT_OPENED;
}

TSTATUS UsbDevice::USBGetSerialNumberStringIndex(uint8_t& index) {
    return device_ ? device_->USBGetSerialNumberStringIndex(index) : TSTATUS_NOT_OPENED;
}

uint32_t UsbDevice::GetUsbInterface(uint32_t index) {
    if (!device_) {
        return 0;
    }
    IoObject iterator = 0;
    if (device_->CreateInterfaceIterator(InterfaceRequest{}, iterator) != TSTATUS_SUCCESS ||
        iterator == 0) {
        return 0;
    }
    IoObject found = 0;
    uint32_t position = 0;
    while (IoObject service = os_->IteratorNext(iterator)) {
        // position counts every interface the iterator yields. Index 2 returns the third one,
        // retained for the caller, while each skipped interface is released.
        if (position++ == index) {
            found = service;
            break;
        }
        os_->Release(service);
    }
    // The iterator is released on every path after its creation, whether or not the index was
    // found.
    os_->Release(iterator);
    return found;
}

} // namespace Pellix
