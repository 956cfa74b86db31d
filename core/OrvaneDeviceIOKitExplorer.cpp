#include <VexaAPI/OrvaneDeviceIOKitExplorer.h>

#include "core/RegistryDeviceIdentity.h"
#include "transport/usb/UsbOsInstaller.h"

namespace ORV {

std::vector<OrvaneDeviceID> OrvaneDeviceIOKitExplorer::listDevices(const OrvaneDeviceConf& conf) {
    std::vector<OrvaneDeviceID> ids;
    for (const Pellix::RegistryEntry& entry : Pellix::ActiveUsbOs()->ListDevices()) {
        if (auto id = registryDeviceIdentity(entry.properties, conf)) {
            ids.push_back(std::move(*id));
        }
    }
    return ids;
}

} // namespace ORV
