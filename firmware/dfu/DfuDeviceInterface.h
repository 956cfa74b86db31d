#pragma once

#include "transport/usb/ServiceEnumerator.h"
#include "transport/usb/UsbDevice.h"
#include "transport/usb/UsbInterface.h"

#include <VexaAPI/DfuApi.h>
#include <VexaAPI/TStatus.h>

#include <array>
#include <cstdint>

namespace Pellix {

// One opened DFU interface and the device it belongs to, both held with exclusive access,
// with the device's string language. Class requests go to the interface (wIndex = its
// number). A closed object answers TSTATUS_NOT_OPENED. Never throws.
class DfuDeviceInterface {
public:
    static constexpr uint32_t kMaxLanguages = 128;
    static constexpr uint32_t kStringSize = 128;

    DfuDeviceInterface() = default;
    virtual ~DfuDeviceInterface() = default;
    DfuDeviceInterface(const DfuDeviceInterface&) = delete;
    DfuDeviceInterface& operator=(const DfuDeviceInterface&) = delete;

    // Opens the index-th interface of the enumerator and its device. Any failure leaves
    // the object closed and returns the failing step's status.
    TSTATUS Open(ServiceEnumerator& enumerator, uint32_t index);
    void Close();
    bool IsOpened() const { return opened_; }

    // Fills `properties` (cleared first); null gives TSTATUS_INVALID_PARAMETER. The first
    // failing read ends it with its status.
    TSTATUS GetDeviceProperties(tagDfuDeviceProperties* properties);
    // A string of the device in its first language (see UsbDevice).
    TSTATUS GetUsbStringDescriptorString(uint8_t index, char* out, uint32_t outSize);
    TSTATUS ClassRequestIn(uint8_t request, uint16_t value, uint32_t timeoutMs, void* buffer,
                           uint32_t length, uint32_t* transferred);
    TSTATUS ClassRequestOut(uint8_t request, uint16_t value, uint32_t timeoutMs, const void* buffer,
                            uint32_t length, uint32_t* transferred);
    // Selects an alternate setting of the DFU interface.
    TSTATUS BeginDfu(uint8_t alternateSetting);

    uint8_t InterfaceNumber() const { return interfaceNumber_; }
    uint16_t Language() const { return language_; }

protected:
    UsbDevice& Device() { return device_; }
    UsbInterface& Interface() { return interface_; }

private:
    void ClearFields();

    bool opened_ = false;
    UsbDevice device_;
    UsbInterface interface_;
    uint8_t interfaceNumber_ = 0;
    std::array<uint16_t, kMaxLanguages> languages_{};
    uint32_t languageCount_ = 0;
    uint16_t language_ = 0;
};

} // namespace Pellix
