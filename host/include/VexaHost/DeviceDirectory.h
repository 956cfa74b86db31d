#pragma once

#include <VexaHost/DeviceAccess.h>

#include <VexaAPI/VexaAPI.h>

#include <list>
#include <memory>
#include <string_view>
#include <vector>

namespace vexa::host {

// The devices the tool sees: every device of the family on the bus and, on request, the
// simulated ones. Devices come back unopened, in one stable order (real devices first,
// then simulated ones in catalogue order), so that a list index names the same device
// from one run to the next.
class DeviceDirectory {
public:
    // `emulated`: the bus is the in-process emulated one, so the system's device nodes say
    // nothing about it.
    DeviceDirectory(bool simulated, bool emulated);

    const ORV::OrvaneDeviceConf& conf() const { return conf_; }

    std::list<std::shared_ptr<ORV::OrvaneDevice>> enumerate() const;
    // The simulated identities of enumerate(), without building devices.
    std::vector<ORV::OrvaneDeviceID> simulatedIdentities() const;

    // The device named by `selector`: a serial number (compared without regard to case)
    // or, failing that, an index into enumerate()'s order. The device is opened in
    // application mode, or also in DFU mode with `allowDfu` (a firmware update). Error:
    // device-not-found (with the permission advice when devices of the family are present
    // but cannot be opened), device-failure when it cannot be opened.
    std::shared_ptr<ORV::OrvaneDevice> openSelected(std::string_view selector,
                                                    bool allowDfu = false) const;

    // Raises Error (permission-denied) when devices of the family are on the system's
    // bus but this user may not open them; does nothing on the emulated bus.
    void checkPermissions() const;
    // Those devices (none on the emulated bus). enumerate() leaves them out: the library
    // lists only devices it can open.
    std::vector<UnopenableDevice> unopenableDevices() const;

private:
    ORV::OrvaneDeviceConf conf_;
    bool emulated_;
};

} // namespace vexa::host
