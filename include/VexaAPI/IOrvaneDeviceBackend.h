/*
 * Declares the abstract interface that every device backend implements. OrvaneDevice owns one and
 * forwards to it the opening, message traffic, sample-rate and buffer settings, discovery and
 * firmware download. Each member is pure virtual, so a backend must supply all of them.
 */
#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IMessage.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>
#include <VexaAPI/OrvaneDeviceInfo.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace ORV {

// What a device object talks to: the native USB backend, the simulated backend, or a
// host's own. Operations a backend cannot perform throw Exceptions::NotSupportedInBackend.
class VEXAAPI_EXPORT IOrvaneDeviceBackend {
public:
    // Per-download choices passed by a device family. useFallback selects the library's own DFU
    // engine instead of the external DFU library. Setting rebootToApplication to false leaves the
    // device in DFU mode afterwards.
    struct FWDownloadOptions {
        bool rebootToApplication = true;
        bool matchSerialNumber = true;
        bool libraryFlag = true;
        bool useFallback = false;
    };

    virtual int protoVersion(OrvaneDeviceVersionPair& version) = 0;
    virtual int read(IMessage& message) const = 0;
    virtual int write(const IMessage& message) const = 0;
    virtual int setSampleRate(unsigned int rate) = 0;
    virtual int getSampleRate(unsigned int& rate) = 0;
    virtual int setBufferSize(unsigned int size) = 0;
    virtual int getBufferSize(unsigned int& size) = 0;
    virtual int open(const OrvaneDeviceID& id) = 0;
    virtual bool close() = 0;
    virtual std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf& conf) = 0;
    virtual std::vector<OrvaneDeviceID> detect(const OrvaneDeviceConf& conf) = 0;
    virtual std::optional<OrvaneDeviceInfo> deviceInfo() = 0;
    // progress is atomic because a background download started through doAsyncFWDownload updates
    // it while the host reads it on another thread.
    virtual bool doFWDownload(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                              const std::vector<uint8_t>& image, std::atomic<int>& progress,
                              const FWDownloadOptions& options) = 0;
    virtual bool inDFU() const = 0;
    virtual bool dfuReset(bool toDfu, bool vendorReboot) = 0;
    virtual ~IOrvaneDeviceBackend();
};

} // namespace ORV
