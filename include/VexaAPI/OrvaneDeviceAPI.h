#pragma once

#include <VexaAPI/Export.h>

namespace ORV {

class OrvaneDevice;

// What a device model drives periodically: the first poll after open, then one poll per
// host tick.
class VEXAAPI_EXPORT OrvaneDeviceAPI {
public:
    virtual void tick(const OrvaneDevice& device) = 0;
    virtual void init_tick(const OrvaneDevice& device) = 0;
    virtual ~OrvaneDeviceAPI();

protected:
    OrvaneDeviceAPI() = default;
    OrvaneDeviceAPI(const OrvaneDeviceAPI&) = default;
    OrvaneDeviceAPI(OrvaneDeviceAPI&&) = default;
    OrvaneDeviceAPI& operator=(const OrvaneDeviceAPI&) = default;
    OrvaneDeviceAPI& operator=(OrvaneDeviceAPI&&) = default;
};

} // namespace ORV
