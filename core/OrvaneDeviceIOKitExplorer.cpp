/*
 * Lists the accepted registry devices into a new vector, trimmed to the returned count.
 */
#include <VexaAPI/OrvaneDeviceIOKitExplorer.h>

#include "core/RegistryDeviceIdentity.h"

namespace ORV {

std::vector<OrvaneDeviceID> OrvaneDeviceIOKitExplorer::listDevices(const OrvaneDeviceConf& conf) {
    std::vector<OrvaneDeviceID> ids;
    ids.resize(listRegistryDevices(conf, ids, 0));
    return ids;
}

} // namespace ORV
