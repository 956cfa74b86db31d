#include <VexaAPI/VexaDeltaDevice.h>

#include "models/catalogues/VexaDeltaKnownApis.h"

namespace ORV {

int VexaDeltaDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(VexaDelta::known_apis);
    return result;
}

} // namespace ORV
