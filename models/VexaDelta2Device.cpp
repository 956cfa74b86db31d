#include <VexaAPI/VexaDelta2Device.h>

#include "models/catalogues/VexaDelta2KnownApis.h"

namespace ORV {

int VexaDelta2Device::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(VexaDelta2::known_apis);
    return result;
}

} // namespace ORV
