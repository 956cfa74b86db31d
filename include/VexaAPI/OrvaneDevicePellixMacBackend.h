#pragma once

#include <VexaAPI/DfuApi.h>
#include <VexaAPI/Export.h>
#include <VexaAPI/QDDFUBackend.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Pellix {
class UsbDevice;
} // namespace Pellix

namespace ORV {

class PellixMacScope;

// The backend that talks to a real device over USB. Messages travel in the framing chosen
// from the device's descriptors on the first open (or preset by a device model); every
// failure is an Exceptions::USBBackendException whose text starts with "PELLIX: ".
//
// Devices are found through one process-wide listing (`scope`): `enumerate` refreshes it
// and `open` searches it, so a device is only found after an enumerate that covered it.
class VEXAAPI_EXPORT OrvaneDevicePellixMacBackend : public VendorUSBOrvaneDeviceBackend {
public:
    // A vendor/product pair as the DFU engine takes it.
    using tagDfuVidPid = ::tagDfuVidPid;
    static tagDfuVidPid transformVIDPIDPair(std::pair<uint16_t, uint16_t> vidPid);

    static constexpr uint8_t kDefaultDfuInterface = 4;
    static constexpr uint8_t kDefaultClockSourceId = 5;
    static constexpr uint16_t kMaxConfigurationSize = 1024;
    static constexpr uint32_t kControlTimeoutMs = 500;
    static constexpr int kEnglishUs = 0x0409;

    OrvaneDevicePellixMacBackend();
    ~OrvaneDevicePellixMacBackend() override;
    OrvaneDevicePellixMacBackend(const OrvaneDevicePellixMacBackend&) = delete;
    OrvaneDevicePellixMacBackend& operator=(const OrvaneDevicePellixMacBackend&) = delete;

    // Rate in hertz through the clock source's sampling-frequency control; they return the
    // bytes moved. Where the kernel's audio driver owns the audio-control interface (Linux,
    // the audio module loaded), the audio system has the rate: getSampleRate reports the
    // rate of the stream the driver runs (and fails while none runs), setSampleRate fails
    // and logs where the rate is set instead.
    int setSampleRate(unsigned int rate) override;
    int getSampleRate(unsigned int& rate) override;
    // The devices have no settable buffer: nothing is sent and the result is 0.
    int setBufferSize(unsigned int size) override;
    int getBufferSize(unsigned int& size) override;
    int open(const OrvaneDeviceID& id) override;
    bool close() override;
    std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf& conf) override;
    std::vector<OrvaneDeviceID> detect(const OrvaneDeviceConf& conf) override;
    std::optional<OrvaneDeviceInfo> deviceInfo() override;
    // Closes the device, then downloads through the external DFU library, or with
    // options.useFallback through the library's own DFU engine. Failures throw
    // Exceptions::USBBackendException (never TryFallback); returns true.
    bool doFWDownload(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                      const std::vector<uint8_t>& image, std::atomic<int>& progress,
                      const FWDownloadOptions& options) override;
    // The download over the library's own DFU engine, on an engine instance of its own.
    // Without rebootToApplication the device stays in DFU mode. Returns true.
    bool doFallbackFWDownload(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                              const std::vector<uint8_t>& image, std::atomic<int>& progress,
                              bool rebootToApplication);
    bool inDFU() const override;
    bool dfuReset(bool toDfu, bool vendorReboot) override;

    int inCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length) const override;
    int outCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index,
                       const uint8_t* data, uint16_t length) const override;
    // The same with an explicit interface in the low byte of wIndex.
    int inCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, uint8_t interfaceNumber) const;
    int outCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index,
                       const uint8_t* data, uint16_t length, uint8_t interfaceNumber) const;

    // What the configuration walk found on the open device (defaults when closed).
    uint8_t audioControlInterface() const { return audioControlInterface_; }
    uint8_t vendorInterface() const { return vendorInterface_; }
    bool legacyVendorSubclass() const { return legacyVendorSubclass_; }
    uint8_t dfuInterface() const { return dfuInterface_; }
    uint8_t clockSourceId() const { return clockSourceId_; }
    bool isUAC1() const { return isUAC1_; }
    const std::optional<std::array<uint8_t, 9>>& dfuFunctionalDescriptor() const {
        return dfuFunctionalDescriptor_;
    }
    bool isOpen() const;

private:
    // A kernel driver (not a program's claim) holds the audio-control interface.
    bool audioDriverOwnsAudioControl() const;
    void parseConfigDescriptor();
    void chooseProtocol(uint8_t speed);
    void resetDescriptorFields();

    static PellixMacScope& sharedScope();

    // Shared by every backend of the process; enumerate and open hold scopeMutex while they
    // use it, so backends on different threads do not corrupt its walk.
    static std::unique_ptr<PellixMacScope> scope;
    static std::mutex scopeMutex;

    // Never null. The primitives are const by interface but transfer through it.
    std::unique_ptr<Pellix::UsbDevice> device_;
    uint32_t service_ = 0;
    uint8_t audioControlInterface_ = 0;
    uint8_t vendorInterface_ = 0;
    bool legacyVendorSubclass_ = false;
    uint8_t dfuInterface_ = kDefaultDfuInterface;
    uint8_t clockSourceId_ = kDefaultClockSourceId;
    bool isUAC1_ = false;
    std::optional<std::array<uint8_t, 9>> dfuFunctionalDescriptor_;
    QDDFUBackend dfuLibrary_;
};

} // namespace ORV
