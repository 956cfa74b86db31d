#include <VexaAPI/VexaBeta2Device.h>

#include "models/catalogues/VexaBeta2KnownApis.h"

namespace ORV {

int VexaBeta2Device::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(VexaBeta2::known_apis);
    return result;
}

} // namespace ORV
