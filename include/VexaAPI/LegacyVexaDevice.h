#pragma once

#include <VexaAPI/BaseVexaDevice.h>
#include <VexaAPI/Export.h>

namespace ORV {

// First-generation devices. They speak the audio-class memory framing and stay in DFU
// mode after a firmware download.
class VEXAAPI_EXPORT LegacyVexaDevice : public BaseVexaDevice {
public:
    using BaseVexaDevice::BaseVexaDevice;

    // On a vendor-protocol backend, installs the legacy UAC1 framing before opening,
    // replacing whatever framing the backend had.
    int open(bool allowDFU) override;
    bool doFWDownload(const OrvaneDeviceFWHolder& fw) override;
    std::future<int> doAsyncFWDownload(const OrvaneDeviceFWHolder& fw,
                                       std::atomic<int>& progress) override;
};

} // namespace ORV
