/*
 * Opens via the legacy path, then binds the matching VexaDelta catalogue whatever the open
 * returned.
 */
#include <VexaAPI/VexaDeltaDevice.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaDeltaDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaDelta());
    return result;
}

} // namespace ORV
