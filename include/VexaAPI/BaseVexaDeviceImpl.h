#pragma once

#include <VexaAPI/BaseVexaDevice.h>
#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>
#include <VexaAPI/SessionAPI.h>
#include <VexaAPI/SessionAPIImpl.h>

#include <memory>
#include <span>

namespace ORV {

// The session a device model holds, and the rules by which a model picks it.
class VEXAAPI_EXPORT BaseVexaDevice::Impl {
public:
    // Binds a new session built around `session`; a null pointer leaves the held one.
    void setSessionAPI(std::unique_ptr<SessionAPI::Impl> session);
    std::shared_ptr<SessionAPI> getSessionAPI() const;
    void init_tick(OrvaneDevice& device);
    void tick(OrvaneDevice& device);
    void reset();

    // "/version/fw/major", "/version/fw/minor" and "/version/fw/patch" of the bound
    // session. A component that cannot be read is 0, and so is every one after it.
    OrvaneDeviceVersionTriple getFwVersion() const;

    // The catalogue for the device's protocol version M.m: the entry of major M with the
    // greatest minor not above m (the first in table order among equal ones), else an
    // entry of exactly 1.0, else none ("Compatible API not found!" is logged). A device
    // in DFU mode gets none; one that is not opened throws std::runtime_error.
    static std::unique_ptr<SessionAPI::Impl> lookupSessionAPI(const BaseVexaDevice& device,
                                                              std::span<const KnownApi> apis);

private:
    std::shared_ptr<SessionAPI> session_;
};

} // namespace ORV
