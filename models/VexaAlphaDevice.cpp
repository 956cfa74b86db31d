/*
 * Opens via the legacy path, then binds the matching VexaAlpha catalogue whatever the open
 * returned.
 */
#include <VexaAPI/VexaAlphaDevice.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaAlphaDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaAlpha());
    return result;
}

} // namespace ORV
