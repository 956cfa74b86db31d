/*
 * Opens via the legacy path, which drops any earlier session, then builds the session straight
 * from the fixed catalogue without calling lookupSessionAPI. In DFU mode it returns open's result
 * with no session bound.
 */
#include <VexaAPI/BaseVexaDeviceImpl.h>
#include <VexaAPI/VexaGammaDevice.h>

#include "models/ModelCatalogues.h"

namespace ORV {

int VexaGammaDevice::open(bool allowDFU) {
    const int result = LegacyVexaDevice::open(allowDFU);
    if (backend().inDFU()) {
        return result;
    }
    impl().setSessionAPI(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{0, 0},
                                                            ModelCatalogues::VexaGamma()));
    impl().init_tick(*this);
    // This model reports no firmware version through its messages.
    info_->fwVersion = info_->releaseNumber;
    return result;
}

} // namespace ORV
