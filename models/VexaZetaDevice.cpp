#include <VexaAPI/VexaZetaDevice.h>

#include "models/catalogues/VexaZetaKnownApis.h"

namespace ORV {

int VexaZetaDevice::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(VexaZeta::known_apis);
    return result;
}

} // namespace ORV
