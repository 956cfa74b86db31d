#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>

#include <list>
#include <memory>
#include <vector>

namespace ORV {

// Keeps a host's device list in step with the attached devices. The host owns the list and
// passes it to every refresh, from one thread (not from a detector callback).
class VEXAAPI_EXPORT OrvaneDeviceManager {
public:
    explicit OrvaneDeviceManager(const OrvaneDeviceConf& conf);

    // Lists the accepted devices (one registry listing plus the simulated catalogue) and
    // reports the identities that appeared in `added` and those that left in `removed`.
    // When nothing changed the list is left as it is, its devices still open, and no device
    // is touched. Otherwise every device is closed and the list is rebuilt and opened anew
    // (devices in DFU mode included). If a device fails to open, every device is closed,
    // the list is emptied and the result is false; `added` and `removed` still tell what
    // changed.
    bool refresh(std::list<std::shared_ptr<OrvaneDevice>>& devices,
                 std::vector<OrvaneDeviceID>& added, std::vector<OrvaneDeviceID>& removed);

private:
    OrvaneDeviceConf conf_;
    bool openFlag_ = true;
    // The identities present at the last listing; kept so that an idle refresh reuses
    // their storage instead of allocating a list of them every time.
    std::vector<OrvaneDeviceID> present_;
};

} // namespace ORV
