#pragma once

#include <VexaAPI/CatalogueTypes.h>
#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/SessionAPI.h>

#include <memory>
#include <span>
#include <utility>

namespace ORV {

// A device model: an OrvaneDevice that binds the message catalogue matching the protocol
// version of the opened device as its parameter session, and drives that session on tick.
class VEXAAPI_EXPORT BaseVexaDevice : public OrvaneDevice {
public:
    class Impl;

    // One row of a model's catalogue table: the protocol version and its catalogue.
    using KnownApi = ::ORV::KnownApi;

    BaseVexaDevice(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                   std::unique_ptr<IOrvaneDeviceBackend>&& backend);
    ~BaseVexaDevice() override;

    // Opens the device and drops any session bound before. The model classes bind the
    // session that matches the device afterwards.
    int open(bool allowDFU) override;
    // Drops the session and closes the device. Always returns false.
    bool close() override;
    // Polls the bound session; does nothing without one.
    void tick(bool force) override;

    // A copy of the session handle, empty when none is bound. It stays usable after
    // close, but is no longer polled by the device.
    std::shared_ptr<SessionAPI> getSessionAPI() const;

protected:
    Impl& impl() const { return *impl_; }

    // The rest of a versioned model's open once the base open succeeded: unless the device
    // runs its DFU mode, bind the matching catalogue of `apis`, run the first poll and
    // read the firmware version through the session.
    void bindKnownApi(std::span<const KnownApi> apis);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ORV
