#include <VexaAPI/VexaBetaDevice.h>

#include "models/catalogues/VexaBetaKnownApis.h"

namespace ORV {

int VexaBetaDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(VexaBeta::known_apis);
    return result;
}

} // namespace ORV
