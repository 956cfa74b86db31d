#pragma once

// The catalogue tables of every model, for the model classes and the simulated devices.
// Catalogues are generated per model; a model whose descriptions are not part of the
// build yet has an empty table (its devices open without a session).

#include <VexaAPI/CatalogueTypes.h>

#include <span>

#define VEXA_MODEL_CATALOGUE(Model)                                                                \
    namespace ORV::ModelCatalogues {                                                               \
    inline std::span<const KnownApi> Model() {                                                     \
        return ::ORV::Model::known_apis;                                                           \
    }                                                                                              \
    }
#define VEXA_MISSING_MODEL_CATALOGUE(Model)                                                        \
    namespace ORV::ModelCatalogues {                                                               \
    inline std::span<const KnownApi> Model() {                                                     \
        return {};                                                                                 \
    }                                                                                              \
    }

#if __has_include(<VexaAPI/Catalogues/VexaZeta.h>)
#include <VexaAPI/Catalogues/VexaZeta.h>
VEXA_MODEL_CATALOGUE(VexaZeta)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaZeta)
#endif

#if __has_include(<VexaAPI/Catalogues/VexaDelta2.h>)
#include <VexaAPI/Catalogues/VexaDelta2.h>
VEXA_MODEL_CATALOGUE(VexaDelta2)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaDelta2)
#endif

#if __has_include(<VexaAPI/Catalogues/VexaEpsilon2.h>)
#include <VexaAPI/Catalogues/VexaEpsilon2.h>
VEXA_MODEL_CATALOGUE(VexaEpsilon2)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaEpsilon2)
#endif

#if __has_include(<VexaAPI/Catalogues/VexaBeta2.h>)
#include <VexaAPI/Catalogues/VexaBeta2.h>
VEXA_MODEL_CATALOGUE(VexaBeta2)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaBeta2)
#endif

#if __has_include(<VexaAPI/Catalogues/VexaAlpha.h>)
#include <VexaAPI/Catalogues/VexaAlpha.h>
VEXA_MODEL_CATALOGUE(VexaAlpha)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaAlpha)
#endif

#if __has_include(<VexaAPI/Catalogues/VexaBeta.h>)
#include <VexaAPI/Catalogues/VexaBeta.h>
VEXA_MODEL_CATALOGUE(VexaBeta)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaBeta)
#endif

#if __has_include(<VexaAPI/Catalogues/VexaDelta.h>)
#include <VexaAPI/Catalogues/VexaDelta.h>
VEXA_MODEL_CATALOGUE(VexaDelta)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaDelta)
#endif

#if __has_include(<VexaAPI/Catalogues/VexaEpsilon.h>)
#include <VexaAPI/Catalogues/VexaEpsilon.h>
VEXA_MODEL_CATALOGUE(VexaEpsilon)
#else
VEXA_MISSING_MODEL_CATALOGUE(VexaEpsilon)
#endif

// VexaGamma has one fixed catalogue, bound without version matching.
#if __has_include(<VexaAPI/Catalogues/VexaGamma.h>)
#include <VexaAPI/Catalogues/VexaGamma.h>
namespace ORV::ModelCatalogues {
inline std::span<const PackedStructView> VexaGamma() {
    return ::ORV::VexaGamma::APIv0::Minor0::api;
}
} // namespace ORV::ModelCatalogues
#else
namespace ORV::ModelCatalogues {
inline std::span<const PackedStructView> VexaGamma() {
    return {};
}
} // namespace ORV::ModelCatalogues
#endif

#undef VEXA_MODEL_CATALOGUE
#undef VEXA_MISSING_MODEL_CATALOGUE
