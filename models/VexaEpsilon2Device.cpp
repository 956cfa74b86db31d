/*
 * Opens via the base path, then binds the matching VexaEpsilon2 catalogue whatever the open
 * returned.
 */
#include <VexaAPI/VexaEpsilon2Device.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaEpsilon2Device::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaEpsilon2());
    return result;
}

} // namespace ORV
