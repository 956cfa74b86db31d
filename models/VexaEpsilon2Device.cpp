#include <VexaAPI/VexaEpsilon2Device.h>

#include "models/catalogues/VexaEpsilon2KnownApis.h"

namespace ORV {

int VexaEpsilon2Device::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(VexaEpsilon2::known_apis);
    return result;
}

} // namespace ORV
