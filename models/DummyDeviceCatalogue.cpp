/*
 * Describes the simulated devices: their identities come from the catalogue versions of four
 * models, and a vendor/product pair leads back to its catalogue. A product ID packs the kind in
 * bits 12-15, the major in bits 6-11 and the minor in bits 0-5. detectDummyDevice encodes each
 * version into an identity, and getAPIforDummyVIDPID decodes a pair to find a catalogue.
 */
#include <VexaAPI/DummyDeviceCatalogue.h>

#include "models/ModelCatalogues.h"

#include <fmt/format.h>

namespace ORV {

namespace {

// With the kind in the top four bits this names a kind's newest version; kind 1 gives 0x1FFF.
constexpr uint16_t kNewestVersionAlias = 0xFFF;

// The serial is the pattern filled with major and minor, e.g. DUM_ZET_v2.3 for VexaZeta 2.3.
OrvaneDeviceID dummyIdentity(uint16_t kind, std::string_view pattern,
                             const OrvaneDeviceVersionPair& version) {
    return {kDummyVendorId, dummyProductId(kind, version),
            fmt::format(fmt::runtime(pattern), unsigned{version.major}, unsigned{version.minor})};
}

std::span<const KnownApi> tableOfKind(unsigned kind) {
    switch (static_cast<VexaDevicesEnum>(kind)) {
    case VexaDevicesEnum::VexaZeta:
        return ModelCatalogues::VexaZeta();
    case VexaDevicesEnum::VexaDelta2:
    case VexaDevicesEnum::VexaEpsilon2: // same catalogues as VexaDelta2
        return ModelCatalogues::VexaDelta2();
    case VexaDevicesEnum::VexaBeta2:
        return ModelCatalogues::VexaBeta2();
    default:
        return {};
    }
}

} // namespace

// Example: kind 1, version 2.3 gives 0x1000 | 0x80 | 0x03 = 0x1083. Major and minor keep only
// their low six bits, so 1.64 encodes as 1.0.
uint16_t dummyProductId(uint16_t kind, const OrvaneDeviceVersionPair& version) {
    return static_cast<uint16_t>((kind << 12) | ((version.major & 0x3F) << 6) |
                                 (version.minor & 0x3F));
}

std::vector<OrvaneDeviceID> detectDummyDevice(const OrvaneDeviceConf& conf) {
    std::vector<OrvaneDeviceID> out;
    // Listing needs the versions alone: the catalogues are built when a device opens.
    addConcreteDummyDevice(conf, VexaDevicesEnum::VexaZeta, "DUM_ZET_v{}.{}",
                           ModelCatalogues::VexaZetaVersions(), out);
    addConcreteDummyDevice(conf, VexaDevicesEnum::VexaDelta2, "DUM_DEL_v{}.{}",
                           ModelCatalogues::VexaDelta2Versions(), out);
    addConcreteDummyDevice(conf, VexaDevicesEnum::VexaEpsilon2, "DUM_EPS_v{}.{}",
                           ModelCatalogues::VexaDelta2Versions(), out);
    addConcreteDummyDevice(conf, VexaDevicesEnum::VexaBeta2, "DUM_BET_v{}.{}",
                           ModelCatalogues::VexaBeta2Versions(), out);
    return out;
}

const KnownApi* getAPIforDummyVIDPID(std::pair<uint16_t, uint16_t> vidPid) {
    const auto [vid, pid] = vidPid;
    if (vid != kDummyVendorId) {
        return nullptr;
    }
    // Kinds 4 and up have no table, so they find nothing. Within a table, the first version whose
    // low twelve bits match wins.
    for (const KnownApi& api : tableOfKind(pid >> 12)) {
        if ((dummyProductId(0, api.first) & 0xFFF) == (pid & 0xFFF)) {
            return &api;
        }
    }
    return nullptr;
}

} // namespace ORV

void addConcreteDummyDevice(const ORV::OrvaneDeviceConf& conf, ORV::VexaDevicesEnum kind,
                            std::string_view namePattern, std::span<const ORV::KnownApi> apis,
                            std::vector<ORV::OrvaneDeviceID>& out) {
    using namespace ORV;
    const auto kindNumber = static_cast<uint16_t>(kind);
    const KnownApi* newest = nullptr;
    for (const KnownApi& api : apis) {
        const OrvaneDeviceVersionPair& v = api.first;
        // Newest means highest major, then highest minor; on a tie the earlier entry is kept.
        if (newest == nullptr || v.major > newest->first.major ||
            (v.major == newest->first.major && v.minor > newest->first.minor)) {
            newest = &api;
        }
    }
    // The alias only decides whether the newest version is listed. The listed identity carries
    // that version's own product ID, and a conf that also accepts that ID lists it again in the
    // loop below.
    if (newest != nullptr &&
        conf.isVIDPIDCompatible(kDummyVendorId,
                                static_cast<uint16_t>((kindNumber << 12) + kNewestVersionAlias))) {
        out.push_back(dummyIdentity(kindNumber, namePattern, newest->first));
    }
    for (const KnownApi& api : apis) {
        OrvaneDeviceID id = dummyIdentity(kindNumber, namePattern, api.first);
        if (conf.isVIDPIDCompatible(kDummyVendorId, id.pid)) {
            out.push_back(std::move(id));
        }
    }
}
