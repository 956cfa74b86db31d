/*
 * Opens via the base path, then binds the matching VexaBeta2 catalogue whatever the open returned.
 */
#include <VexaAPI/VexaBeta2Device.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaBeta2Device::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaBeta2());
    return result;
}

} // namespace ORV
