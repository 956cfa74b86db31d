#pragma once

// The catalogue tables of every model, for the model classes and the simulated devices.

#include <VexaAPI/CatalogueTypes.h>
#include <VexaAPI/Catalogues.h>

#include "catalogues/CatalogueDescriptions.h"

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

// The same tables with versions only (every span empty): for listing simulated devices,
// which must not build a catalogue.
inline std::span<const KnownApi> VexaZetaVersions() {
    return catalogue::versions::VexaZeta;
}
inline std::span<const KnownApi> VexaDelta2Versions() {
    return catalogue::versions::VexaDelta2;
}
inline std::span<const KnownApi> VexaBeta2Versions() {
    return catalogue::versions::VexaBeta2;
}

// VexaGamma has one fixed catalogue, bound without version matching.
inline std::span<const PackedStructView> VexaGamma() {
    return ::ORV::VexaGamma::APIv0::Minor0::api;
}

} // namespace ORV::ModelCatalogues
