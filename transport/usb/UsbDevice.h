#pragma once

#include "transport/usb/IUsbOs.h"

#include <VexaAPI/TStatus.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Pellix {

class ServiceEnumerator;

// An opened USB device: control transfers with explicit time-outs, descriptors, strings and
// the identity fields. Closed -> Open -> open -> Close -> closed; a closed object answers
// TSTATUS_NOT_OPENED (0 or null from the handle and pointer getters). Never throws. Bytes
// from the device are untrusted: replies of any length stay inside the caller's buffers.
class UsbDevice {
public:
    // The recipient argument of the directional request forms.
    enum Recipient : uint8_t { kDevice = 0, kInterface = 1, kEndpoint = 2, kOther = 3 };

    static constexpr uint32_t kStringTimeoutMs = 1000;

    UsbDevice() = default;
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Opens the device behind `service` (from the installed stack). On success the object
    // takes over the caller's reference to the service; on failure the caller keeps it.
    // An open object is closed first.
    TSTATUS Open(uint32_t service, bool exclusive);
    // Opens the index-th device of the enumerator. An index past the end gives
    // TSTATUS_FAILED and changes nothing; the service is released here on failure.
    TSTATUS Open(ServiceEnumerator& enumerator, uint32_t index, bool exclusive);
    TSTATUS Close();
    bool IsOpen() const { return device_ != nullptr; }

    // One control transfer. `transferred` (optional) is 0 unless the transfer succeeds.
    // A length above 0xFFFF, or a null buffer with a length, gives TSTATUS_INVALID_PARAMETER.
    TSTATUS ClassOrVendorRequest(uint8_t bmRequestType, uint8_t request, uint16_t value,
                                 uint16_t index, uint32_t timeoutMs, void* buffer, uint32_t length,
                                 uint32_t* transferred);
    TSTATUS ClassRequestIn(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,
                           uint32_t timeoutMs, void* buffer, uint32_t length,
                           uint32_t* transferred);
    TSTATUS ClassRequestOut(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,
                            uint32_t timeoutMs, void* buffer, uint32_t length,
                            uint32_t* transferred);
    TSTATUS VendorRequestIn(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,
                            uint32_t timeoutMs, void* buffer, uint32_t length,
                            uint32_t* transferred);
    TSTATUS VendorRequestOut(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,
                             uint32_t timeoutMs, void* buffer, uint32_t length,
                             uint32_t* transferred);

    // A string descriptor as NUL-terminated text of at most min(outSize - 1, 127)
    // characters, each UTF-16 unit narrowed to its low byte. An underrun still succeeds
    // with the bytes received; fewer than 2 bytes gives TSTATUS_FAILED; a null `out` or
    // an outSize of 0 gives TSTATUS_INVALID_PARAMETER.
    TSTATUS GetUsbStringDescriptorString(uint8_t index, int languageId, char* out,
                                         uint32_t outSize);
    // The device's language IDs (at most maxCount); fewer than 4 bytes gives TSTATUS_FAILED.
    TSTATUS GetLanguageIdList(uint16_t* out, uint32_t maxCount, uint32_t& count);

    // The configuration descriptor set of the active configuration, wTotalLength bytes
    // that stay valid while the device is open; null when there is none.
    const uint8_t* GetCurrentConfigurationDescriptor();
    const uint8_t* GetConfigurationDescriptorPtr(uint8_t configIndex);
    TSTATUS SetConfiguration(uint8_t value);
    TSTATUS GetNumberOfConfigurations(uint8_t& count);

    // 0 low, 1 full, 2 high, 3 super speed.
    TSTATUS GetDeviceSpeed(uint8_t* speed);
    TSTATUS GetDeviceVendor(uint16_t& vendor);
    TSTATUS GetDeviceProduct(uint16_t& product);
    TSTATUS GetDeviceReleaseNumber(uint16_t& bcdDevice);
    TSTATUS GetLocationID(uint32_t& locationId);
    TSTATUS USBGetManufacturerStringIndex(uint8_t& index);
    TSTATUS USBGetProductStringIndex(uint8_t& index);
    TSTATUS USBGetSerialNumberStringIndex(uint8_t& index);

    // The kernel driver bound to an interface of the active configuration, empty when none
    // (IUsbDeviceClient::GetInterfaceDriver).
    TSTATUS GetInterfaceDriver(uint8_t interfaceNumber, std::string& driver);
    // The rate of the stream the kernel's audio driver runs on the device
    // (IUsbDeviceClient::GetAudioDriverSampleRate).
    TSTATUS GetAudioDriverSampleRate(uint32_t& hertz);

    // The index-th interface service of the device (caller releases through the stack the
    // device was opened on, Os()); 0 when there is none or the device is closed.
    uint32_t GetUsbInterface(uint32_t index);

    // The stack the device was opened on (null when closed).
    const std::shared_ptr<IUsbOs>& Os() const { return os_; }

private:
    TSTATUS OpenOn(std::shared_ptr<IUsbOs> os, IoObject service, bool exclusive);
    TSTATUS StandardStringRequest(uint16_t value, uint16_t languageId, uint8_t (&buffer)[256],
                                  uint32_t& received);

    // Declared first so that it outlives the client.
    std::shared_ptr<IUsbOs> os_;
    IoObject service_ = 0;
    std::unique_ptr<IUsbDeviceClient> device_;
};

} // namespace Pellix
