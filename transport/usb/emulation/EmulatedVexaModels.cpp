/*
 * Holds the family's model table and turns a model name plus an optional API version into a
 * VexaDeviceProfile. The table is built once on first use, and both name lookup and trait listing
 * walk it in its fixed order. makeVexaProfile takes the model's traits, DFU traits and
 * vendor/product pairs, keyed by its slot. It then picks a catalogue: for a model with known APIs,
 * the requested version or else the newest; otherwise the model's one fixed catalogue. Every
 * failure returns an empty optional with a reason.
 */
#include "transport/usb/emulation/EmulatedVexaModels.h"

#include "models/VexaModelDfuTraits.h"

#include <VexaAPI/Catalogues.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <vector>

#include <fmt/format.h>

namespace ORV::Emulation {

namespace {

// In the table every entry fills exactly one of knownApis and fixedCatalogue, and makeVexaProfile
// branches on whether knownApis is empty.
struct ModelEntry {
    VexaModelTraits traits;
    VexaModelSlot slot;
    std::span<const KnownApi> knownApis;
    // Models without version tables carry one fixed catalogue.
    std::span<const PackedStructView> fixedCatalogue;
};

// One entry per model of the family.
const std::vector<ModelEntry>& models() {
    using G = VexaGeneration;
    using A = AudioClass;
    // A function-local static, so the table is built once, on first call, even with several
    // threads calling at the same time.
    static const std::vector<ModelEntry> table = [] {
        std::vector<ModelEntry> t;
        // Trait fields in order: name, generation, audio class, vendor subclass, serial prefix.
        t.push_back({{"VexaZeta", G::Second, A::Uac2, 0x00, "ZT"},
                     VexaModelSlot::VexaZeta,
                     VexaZeta::known_apis,
                     {}});
        t.push_back({{"VexaDelta2", G::Second, A::Uac2, 0x00, "D2"},
                     VexaModelSlot::VexaDelta2,
                     VexaDelta2::known_apis,
                     {}});
        t.push_back({{"VexaEpsilon2", G::Second, A::Uac2, 0x00, "E2"},
                     VexaModelSlot::VexaEpsilon2,
                     VexaEpsilon2::known_apis,
                     {}});
        t.push_back({{"VexaBeta2", G::Second, A::Uac2, 0x00, "B2"},
                     VexaModelSlot::VexaBeta2,
                     VexaBeta2::known_apis,
                     {}});
        t.push_back({{"VexaAlpha", G::First, A::Uac1, 0xF0, "AL"},
                     VexaModelSlot::VexaAlpha,
                     VexaAlpha::known_apis,
                     {}});
        t.push_back({{"VexaBeta", G::First, A::Uac1, 0xF1, "BE"},
                     VexaModelSlot::VexaBeta,
                     VexaBeta::known_apis,
                     {}});
        t.push_back({{"VexaDelta", G::First, A::Uac2, 0xF3, "DE"},
                     VexaModelSlot::VexaDelta,
                     VexaDelta::known_apis,
                     {}});
        t.push_back({{"VexaEpsilon", G::First, A::Uac2, 0xF4, "EP"},
                     VexaModelSlot::VexaEpsilon,
                     VexaEpsilon::known_apis,
                     {}});
        // VexaGamma has no version table, so it is emulated only at API 0.0 with its fixed
        // catalogue.
        t.push_back({{"VexaGamma", G::First, A::Uac1, 0xF2, "GA"},
                     VexaModelSlot::VexaGamma,
                     {},
                     VexaGamma::APIv0::Minor0::api});
        return t;
    }();
    return table;
}

// A linear scan with an exact, case-sensitive comparison; an unknown name gives nullptr.
const ModelEntry* findModel(std::string_view name) {
    for (const auto& m : models()) {
        if (m.traits.name == name) {
            return &m;
        }
    }
    return nullptr;
}

// Major decides first and minor breaks ties, so 2.0 is newer than 1.9. Equal versions give false.
bool newer(const OrvaneDeviceVersionPair& a, const OrvaneDeviceVersionPair& b) {
    return a.major != b.major ? a.major > b.major : a.minor > b.minor;
}

} // namespace

std::span<const VexaModelTraits> vexaModelTraits() {
    // Built once and kept static, so the returned span stays valid for the life of the program.
    static const auto traits = [] {
        std::vector<VexaModelTraits> t;
        for (const auto& m : models()) {
            t.push_back(m.traits);
        }
        return t;
    }();
    return traits;
}

const VexaModelTraits* findVexaModelTraits(std::string_view name) {
    const ModelEntry* m = findModel(name);
    return m ? &m->traits : nullptr;
}

// An unknown model gives an empty list. A model with a fixed catalogue gives the single version
// 0.0.
std::vector<OrvaneDeviceVersionPair> emulatedVersions(std::string_view model) {
    std::vector<OrvaneDeviceVersionPair> out;
    if (const ModelEntry* m = findModel(model)) {
        for (const auto& api : m->knownApis) {
            out.push_back(api.first);
        }
        if (m->knownApis.empty()) {
            out.push_back({0, 0});
        }
    }
    return out;
}

std::optional<VexaDeviceProfile> makeVexaProfile(std::string_view model,
                                                 std::optional<OrvaneDeviceVersionPair> version,
                                                 uint32_t locationId, std::string* error) {
    // A null error pointer just drops the reason.
    auto failed = [&](std::string why) -> std::optional<VexaDeviceProfile> {
        if (error) {
            *error = std::move(why);
        }
        return std::nullopt;
    };
    const ModelEntry* m = findModel(model);
    if (!m) {
        return failed(fmt::format("unknown model \"{}\"", model));
    }

    VexaDeviceProfile p;
    p.model = std::string(m->traits.name);
    p.generation = m->traits.generation;
    p.audioClass = m->traits.audioClass;
    p.vendorSubclass = m->traits.vendorSubclass;
    // Second-generation models run at high speed and first-generation ones at full speed. Only
    // first-generation profiles set 44100 and 48000 Hz here; other profiles keep the default
    // sample rates.
    p.speed = p.generation == VexaGeneration::Second ? UsbSpeed::High : UsbSpeed::Full;
    if (p.generation == VexaGeneration::First) {
        p.sampleRates = {44100, 48000};
    }
    // The DFU interface as the model declares it.
    const VexaModelDfuTraits dfuTraits = vexaModelDfuTraits(m->slot);
    p.dfuAttributes = dfuTraits.attributes;
    p.dfuTransferSize = dfuTraits.transferSize;
    p.product = p.model;
    p.locationId = locationId;
    // The serial is the prefix followed by the location as eight uppercase hex digits: prefix "ZT"
    // at location 0x1A2B gives "ZT00001A2B".
    p.serial = fmt::format("{}{:08X}", m->traits.serialPrefix, locationId);

    const auto& application = vexaApplicationModeSet(m->slot).pairs;
    const auto& dfu = vexaDfuModeSet(m->slot).pairs;
    // Only the first pair of each set is used, and from the DFU-mode pair only the product ID is
    // taken.
    if (application.empty() || dfu.empty()) {
        return failed(fmt::format("model {} has no vendor/product pairs", model));
    }
    p.vendorId = application.front().first;
    p.productId = application.front().second;
    p.dfuProductId = dfu.front().second;

    // A fixed-catalogue model accepts either no version or exactly 0.0.
    if (m->knownApis.empty()) {
        if (version && !(version->major == 0 && version->minor == 0)) {
            return failed(fmt::format("{} has only API version 0.0", model));
        }
        p.catalogue = m->fixedCatalogue;
        p.apiVersion = {0, 0};
        return p;
    }
    const KnownApi* chosen = nullptr;
    // With a version requested, the first exact match wins and the scan stops. Without one, the
    // newest entry wins; because newer() is strict, the earlier of two equal versions is kept.
    for (const auto& api : m->knownApis) {
        if (version ? api.first == *version : (!chosen || newer(api.first, chosen->first))) {
            chosen = &api;
            if (version) {
                break;
            }
        }
    }
    // This can only happen when a version was requested, since a non-empty table always yields a
    // choice otherwise, so dereferencing version is sound here.
    if (!chosen) {
        return failed(
            fmt::format("{} has no API version {}.{}", model, version->major, version->minor));
    }
    p.catalogue = chosen->second;
    p.apiVersion = chosen->first;
    return p;
}

} // namespace ORV::Emulation
