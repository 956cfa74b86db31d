/*
 * Maps device IDs and user-typed names to model names and slots. Simulated devices (dummy vendor
 * ID) take their name from the top nibble of the product ID; real ones take the first entry in
 * kVexaModelNames whose model set accepts the VID and PID.
 */
#include <VexaHost/ModelNames.h>

#include <VexaAPI/VexaModelNames.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace vexa::host {

namespace {

using ORV::VexaModelSlot;

// Simulated kinds, indexed by the kind in the top four bits of the product ID.
constexpr std::array<std::string_view, 4> kSimulatedKinds{"VexaZeta", "VexaDelta2", "VexaEpsilon2",
                                                          "VexaBeta2"};

} // namespace

std::string modelName(const ORV::OrvaneDeviceID& id) {
    if (id.vid == ORV::kDummyVendorId) {
        // For example, pid 0x2ABC gives kind 2, VexaEpsilon2. Kinds 4 to 15 have no name and give
        // "unknown".
        const unsigned kind = id.pid >> 12;
        if (kind < kSimulatedKinds.size()) {
            return std::string(kSimulatedKinds[kind]);
        }
        return "unknown";
    }
    for (const auto& [slot, name] : ORV::kVexaModelNames) {
        if (ORV::vexaModelSet(slot).isVIDPIDCompatible(id.vid, id.pid)) {
            return std::string(name);
        }
    }
    return "unknown";
}

// Returns the names in kVexaModelNames order.
std::vector<std::string> familyModelNames() {
    std::vector<std::string> names;
    for (const auto& entry : ORV::kVexaModelNames) {
        names.emplace_back(entry.second);
    }
    return names;
}

std::optional<ORV::VexaModelSlot> modelSlotOf(std::string_view name) {
    for (const auto& [slot, known] : ORV::kVexaModelNames) {
        // Exact length and a case-insensitive match. The first slot in table order wins.
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return slot;
        }
    }
    return std::nullopt;
}

} // namespace vexa::host
