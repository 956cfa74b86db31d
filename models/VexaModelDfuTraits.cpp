/*
 * Maps a model slot to its DFU attributes and transfer size. Slots 1 to 4 are manifestation
 * tolerant with 4096-byte transfers. Every other slot, and any value outside the enum, reaches the
 * final return: not tolerant, 1024 bytes.
 */
#include "models/VexaModelDfuTraits.h"

namespace ORV {

VexaModelDfuTraits vexaModelDfuTraits(VexaModelSlot slot) {
    using T = VexaModelDfuTraits;
    switch (slot) {
    case VexaModelSlot::VexaZeta:
    case VexaModelSlot::VexaDelta2:
    case VexaModelSlot::VexaEpsilon2:
    case VexaModelSlot::VexaBeta2:
        return {T::kCanDownload | T::kCanUpload | T::kManifestationTolerant | T::kWillDetach, 4096};
    case VexaModelSlot::VexaAlpha:
    case VexaModelSlot::VexaBeta:
    case VexaModelSlot::VexaDelta:
    case VexaModelSlot::VexaEpsilon:
    case VexaModelSlot::VexaGamma:
        break;
    }
    return {T::kCanDownload | T::kCanUpload | T::kWillDetach, 1024};
}

} // namespace ORV
