/*
 * Opens via the legacy path, then binds the matching VexaEpsilon catalogue whatever the open
 * returned.
 */
#include <VexaAPI/VexaEpsilonDevice.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaEpsilonDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaEpsilon());
    return result;
}

} // namespace ORV
