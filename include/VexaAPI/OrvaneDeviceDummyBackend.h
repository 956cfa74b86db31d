#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/SessionAPI.h>
#include <VexaAPI/SessionAPIImpl.h>

#include <memory>
#include <optional>
#include <vector>

namespace ORV {

// A simulated device: its memory is a second parameter session built from the same
// catalogue as the host's. Every message the host writes lands in that memory and every
// read returns it. Simulated identities use vendor ID 0xFFFE (see DummyDeviceCatalogue.h).
class VEXAAPI_EXPORT OrvaneDeviceDummyBackend : public IOrvaneDeviceBackend {
public:
    // Verbose (the traffic is printed to standard output) when the library's verbosity
    // level is non-zero now.
    OrvaneDeviceDummyBackend();
    ~OrvaneDeviceDummyBackend() override;

    int protoVersion(OrvaneDeviceVersionPair& version) override;
    // Copy between the message and the memory; they return the bytes copied, 0 before the
    // first open or for a message the memory cannot hold.
    int read(IMessage& message) const override;
    int write(const IMessage& message) const override;
    int setSampleRate(unsigned int rate) override;
    int getSampleRate(unsigned int& rate) override;
    int setBufferSize(unsigned int size) override;
    int getBufferSize(unsigned int& size) override;
    // Builds a fresh memory for a listed simulated identity and returns 0; any other
    // identity gives -1 and changes nothing.
    int open(const OrvaneDeviceID& id) override;
    // Keeps the memory; returns false.
    bool close() override;
    std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf& conf) override;
    std::vector<OrvaneDeviceID> detect(const OrvaneDeviceConf& conf) override;
    std::optional<OrvaneDeviceInfo> deviceInfo() override;
    bool doFWDownload(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                      const std::vector<uint8_t>& image, std::atomic<int>& progress,
                      const FWDownloadOptions& options) override;
    bool inDFU() const override;
    bool dfuReset(bool toDfu, bool vendorReboot) override;

    // The unopened device model for a simulated identity, over a new simulated backend.
    // `conf` is not used: the device gets its model's own set.
    static std::shared_ptr<OrvaneDevice> makeDevice(const OrvaneDeviceID& id,
                                                    const OrvaneDeviceConf& conf);

private:
    std::unique_ptr<std::vector<SessionAPI::Param>> params_;
    std::optional<SessionAPI::Impl> memory_;
    OrvaneDeviceVersionPair version_{1, 1};
    OrvaneDeviceID id_;
    bool verbose_ = false;
};

} // namespace ORV
