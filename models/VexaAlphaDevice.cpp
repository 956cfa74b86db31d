#include <VexaAPI/VexaAlphaDevice.h>

#include "models/catalogues/VexaAlphaKnownApis.h"

namespace ORV {

int VexaAlphaDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(VexaAlpha::known_apis);
    return result;
}

} // namespace ORV
