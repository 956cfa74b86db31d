/*
 * Opens via the legacy path, then binds the matching VexaBeta catalogue whatever the open
 * returned.
 */
#include <VexaAPI/VexaBetaDevice.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaBetaDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaBeta());
    return result;
}

} // namespace ORV
