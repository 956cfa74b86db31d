#pragma once

#include <VexaAPI/CatalogueTypes.h>
#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ORV {

// Simulated identities: vendor ID 0xFFFE; product ID (kind << 12) | (major & 0x3F) << 6 |
// (minor & 0x3F) for the simulated model kind (a VexaDevicesEnum value) and catalogue
// version; serial number from the model's name pattern, e.g. "DUM_ZET_v1.20". In a
// configuration, product ID (kind << 12) | 0xFFF stands for the newest version of a kind;
// no identity carries it.
inline constexpr uint16_t kDummyVendorId = 0xFFFE;

VEXAAPI_EXPORT uint16_t dummyProductId(uint16_t kind, const OrvaneDeviceVersionPair& version);

// Every simulated identity that `conf` accepts: VexaZeta, VexaDelta2, VexaEpsilon2, then
// VexaBeta2, each kind in the order of its catalogue table.
VEXAAPI_EXPORT std::vector<OrvaneDeviceID> detectDummyDevice(const OrvaneDeviceConf& conf);

// The catalogue table entry that simulates `vidPid`, or null.
VEXAAPI_EXPORT const KnownApi* getAPIforDummyVIDPID(std::pair<uint16_t, uint16_t> vidPid);

} // namespace ORV

// Appends the identities of one simulated kind that `conf` accepts: first the newest
// version when `conf` holds the kind's newest-version product ID, then every accepted
// version in table order.
VEXAAPI_EXPORT void addConcreteDummyDevice(const ORV::OrvaneDeviceConf& conf,
                                           ORV::VexaDevicesEnum kind, std::string_view namePattern,
                                           std::span<const ORV::KnownApi> apis,
                                           std::vector<ORV::OrvaneDeviceID>& out);
