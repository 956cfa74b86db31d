/*
 * Opens via the base path, then binds the matching VexaDelta2 catalogue whatever the open
 * returned.
 */
#include <VexaAPI/VexaDelta2Device.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaDelta2Device::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaDelta2());
    return result;
}

} // namespace ORV
