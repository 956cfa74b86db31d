#include <VexaAPI/VexaEpsilonDevice.h>

#include "models/catalogues/VexaEpsilonKnownApis.h"

namespace ORV {

int VexaEpsilonDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(VexaEpsilon::known_apis);
    return result;
}

} // namespace ORV
