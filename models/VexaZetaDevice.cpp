/*
 * Opens the device through the base class, then binds the Zeta catalogue, whatever open returned.
 */
#include <VexaAPI/VexaZetaDevice.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaZetaDevice::open(bool allowDFU) {
    const int result = BaseVexaDevice::open(allowDFU);
    bindKnownApi(ModelCatalogues::VexaZeta());
    return result;
}

} // namespace ORV
