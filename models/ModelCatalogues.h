#pragma once

// The catalogue tables of every model, for the model classes and the simulated devices.

#include <VexaAPI/CatalogueTypes.h>
#include <VexaAPI/Catalogues.h>

#include <span>

namespace ORV::ModelCatalogues {

inline std::span<const KnownApi> VexaZeta() {
    return ::ORV::VexaZeta::known_apis;
}
inline std::span<const KnownApi> VexaDelta2() {
    return ::ORV::VexaDelta2::known_apis;
}
inline std::span<const KnownApi> VexaEpsilon2() {
    return ::ORV::VexaEpsilon2::known_apis;
}
inline std::span<const KnownApi> VexaBeta2() {
    return ::ORV::VexaBeta2::known_apis;
}
inline std::span<const KnownApi> VexaAlpha() {
    return ::ORV::VexaAlpha::known_apis;
}
inline std::span<const KnownApi> VexaBeta() {
    return ::ORV::VexaBeta::known_apis;
}
inline std::span<const KnownApi> VexaDelta() {
    return ::ORV::VexaDelta::known_apis;
}
inline std::span<const KnownApi> VexaEpsilon() {
    return ::ORV::VexaEpsilon::known_apis;
}

// VexaGamma has one fixed catalogue, bound without version matching.
inline std::span<const PackedStructView> VexaGamma() {
    return ::ORV::VexaGamma::APIv0::Minor0::api;
}

} // namespace ORV::ModelCatalogues
