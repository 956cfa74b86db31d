/*
 * Opens one DFU interface and its device from an enumerator, records the interface number and the
 * device's first string language, and sends class requests and string reads to the device with the
 * interface as recipient. Open first closes any earlier handles, and every failing step closes
 * again, so the object ends either fully opened or cleared. Every request method checks opened_
 * and answers TSTATUS_NOT_OPENED on a closed object.
 */
#include "firmware/dfu/DfuDeviceInterface.h"

#include <cstring>

namespace Pellix {

// Returns the bookkeeping to the closed state, so a closed object reports interface number 0 and
// language 0.
void DfuDeviceInterface::ClearFields() {
    opened_ = false;
    interfaceNumber_ = 0;
    languages_.fill(0);
    languageCount_ = 0;
    language_ = 0;
}

// Releases both handles before clearing the fields; because Open calls this first, reopening an
// opened object gives up the earlier interface and device.
void DfuDeviceInterface::Close() {
    interface_.Close();
    device_.Close();
    ClearFields();
}

TSTATUS DfuDeviceInterface::Open(ServiceEnumerator& enumerator, uint32_t index) {
    Close();
    // Every error path below goes through this, so a half-finished open never keeps whatever
    // handle it had already opened.
    auto fail = [this](TSTATUS status) {
        Close();
        return status;
    };
    if (TSTATUS status = interface_.Open(enumerator, index, true); status != TSTATUS_SUCCESS) {
        return fail(status);
    }
    // A zero service means the interface gave no device to open, which is reported as
    // TSTATUS_FAILED.
    const uint32_t deviceService = interface_.GetDevice();
    if (deviceService == 0) {
        return fail(TSTATUS_FAILED);
    }
    // The stack is kept before the open: a failed open leaves the service to us.
    const auto os = interface_.Os();
    if (TSTATUS status = device_.Open(deviceService, true); status != TSTATUS_SUCCESS) {
        os->Release(deviceService);
        return fail(status);
    }
    if (TSTATUS status = interface_.GetInterfaceNumber(interfaceNumber_);
        status != TSTATUS_SUCCESS) {
        return fail(status);
    }
    // If the language read below fails, fail() closes and clears opened_ again, so a caller never
    // sees an opened object without its language list.
    opened_ = true;
    uint32_t count = 0;
    if (TSTATUS status = device_.GetLanguageIdList(languages_.data(), kMaxLanguages, count);
        status != TSTATUS_SUCCESS) {
        return fail(status);
    }
    languageCount_ = count;
    // The first language ID reported is used for all string reads, e.g. a list {0x0409, 0x0407}
    // gives 0x0409; a device reporting none gets language 0.
    language_ = count != 0 ? languages_[0] : 0;
    return TSTATUS_SUCCESS;
}

TSTATUS DfuDeviceInterface::GetDeviceProperties(tagDfuDeviceProperties* properties) {
    if (properties == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    // Cleared before the opened check, so even a closed object leaves zeroed properties behind.
    std::memset(properties, 0, sizeof(*properties));
    if (!opened_) {
        return TSTATUS_NOT_OPENED;
    }
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t release = 0;
    uint8_t manufacturerIndex = 0;
    uint8_t productIndex = 0;
    uint8_t serialIndex = 0;
    // Each read runs only while all earlier ones succeeded; the first failure keeps its status and
    // skips the rest.
    TSTATUS status = device_.GetDeviceVendor(vendor);
    if (status == TSTATUS_SUCCESS) {
        status = device_.GetDeviceProduct(product);
    }
    if (status == TSTATUS_SUCCESS) {
        status = device_.GetDeviceReleaseNumber(release);
    }
    if (status == TSTATUS_SUCCESS) {
        status = device_.GetLocationID(properties->locationId);
    }
    if (status == TSTATUS_SUCCESS) {
        status = device_.USBGetManufacturerStringIndex(manufacturerIndex);
    }
    if (status == TSTATUS_SUCCESS) {
        status = device_.USBGetProductStringIndex(productIndex);
    }
    if (status == TSTATUS_SUCCESS) {
        status = device_.USBGetSerialNumberStringIndex(serialIndex);
    }
    // Stored whatever the status, so IDs read before a failure are still returned and those not
    // read stay 0.
    properties->vendorId = vendor;
    properties->productId = product;
    properties->bcdDevice = release;
    if (status == TSTATUS_SUCCESS) {
        status = GetUsbStringDescriptorString(manufacturerIndex, properties->manufacturer,
                                              sizeof(properties->manufacturer));
    }
    if (status == TSTATUS_SUCCESS) {
        status = GetUsbStringDescriptorString(productIndex, properties->product,
                                              sizeof(properties->product));
    }
    // A serial index of 0 means the device has no serial string; the field then stays empty from
    // the memset.
    if (status == TSTATUS_SUCCESS && serialIndex != 0) {
        status = GetUsbStringDescriptorString(serialIndex, properties->serialNumber,
                                              sizeof(properties->serialNumber));
    }
    return status;
}

TSTATUS DfuDeviceInterface::GetUsbStringDescriptorString(uint8_t index, char* out,
                                                         uint32_t outSize) {
    if (!opened_) {
        return TSTATUS_NOT_OPENED;
    }
    return device_.GetUsbStringDescriptorString(index, language_, out, outSize);
}

TSTATUS DfuDeviceInterface::ClassRequestIn(uint8_t request, uint16_t value, uint32_t timeoutMs,
                                           void* buffer, uint32_t length, uint32_t* transferred) {
    // Zeroed before the opened check, so the caller sees 0 bytes transferred on TSTATUS_NOT_OPENED
    // too.
    if (transferred != nullptr) {
        *transferred = 0;
    }
    if (!opened_) {
        return TSTATUS_NOT_OPENED;
    }
    // Interface recipient with wIndex set to the stored interface number.
    return device_.ClassRequestIn(UsbDevice::kInterface, request, value, interfaceNumber_,
                                  timeoutMs, buffer, length, transferred);
}

TSTATUS DfuDeviceInterface::ClassRequestOut(uint8_t request, uint16_t value, uint32_t timeoutMs,
                                            const void* buffer, uint32_t length,
                                            uint32_t* transferred) {
    if (transferred != nullptr) {
        *transferred = 0;
    }
    if (!opened_) {
        return TSTATUS_NOT_OPENED;
    }
    // The stack only reads the data stage of an OUT request.
    return device_.ClassRequestOut(UsbDevice::kInterface, request, value, interfaceNumber_,
                                   timeoutMs, const_cast<void*>(buffer), length, transferred);
}

TSTATUS DfuDeviceInterface::BeginDfu(uint8_t alternateSetting) {
    if (!opened_) {
        return TSTATUS_NOT_OPENED;
    }
    return interface_.SetAlternateInterface(alternateSetting);
}

} // namespace Pellix
