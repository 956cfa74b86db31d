/*
 * Supplies the data from which the model tests build identities: the kind number fills the product
 * id's top four bits, and VexaDelta2 and VexaEpsilon2 share one version list.
 */
#pragma once

// The four simulated kinds with the versions of their catalogue tables in table order.

#include <VexaAPI/VexaAPI.h>

#include <string>
#include <vector>

namespace ORV::Testing {

struct SimulatedKind {
    uint16_t kind;
    std::string serialPrefix;
    std::vector<OrvaneDeviceVersionPair> versions; // table order
    OrvaneDeviceVersionPair newest;

    // Lets gtest print a test parameter by its serial prefix.
    friend void PrintTo(const SimulatedKind& k, std::ostream* os) { *os << k.serialPrefix; }
};

inline std::vector<SimulatedKind> simulatedKinds() {
    std::vector<SimulatedKind> kinds;
    kinds.push_back(
        {0,
         "DUM_ZET_v",
         {{1, 17}, {1, 18}, {1, 13}, {1, 12}, {1, 14}, {1, 15}, {1, 19}, {1, 20}, {1, 16}},
         {1, 20}});
    const std::vector<OrvaneDeviceVersionPair> delta2{
        {2, 3}, {1, 9}, {1, 11}, {2, 0}, {1, 10}, {1, 13}, {1, 12}, {2, 2}, {1, 5}, {1, 6}, {2, 1}};
    kinds.push_back({1, "DUM_DEL_v", delta2, {2, 3}});
    kinds.push_back({2, "DUM_EPS_v", delta2, {2, 3}});
    kinds.push_back({3, "DUM_BET_v", {{1, 5}, {1, 0}, {1, 1}, {1, 4}, {1, 3}}, {1, 5}});
    return kinds;
}

// The minor is not zero-padded, so 1.2 and 1.20 give different text.
inline std::string versionText(const OrvaneDeviceVersionPair& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

} // namespace ORV::Testing
