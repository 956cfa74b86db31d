/*
 * Checks how simulated identities are listed and looked up. detectDummyDevice reads a
 * configuration's pairs: only vendor 0xFFFE counts, each pid packs kind << 12 | major << 6 |
 * minor, a pid ending in 0xFFF names the newest version of its kind, and 0xFFFF lists everything.
 * Kinds come out in a fixed order whatever the configuration order, and pairs that match more than
 * once are listed more than once. addConcreteDummyDevice is tested on its own with a custom table,
 * and getAPIforDummyVIDPID maps exact pids to table entries.
 */
#include "models/SimulatedKinds.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

namespace ORV {
namespace {

using Listing = std::vector<std::pair<uint16_t, std::string>>;

// Returns each listed identity as (pid, serial) in output order, and records a test failure for
// any identity whose vendor is not 0xFFFE.
Listing listed(const OrvaneDeviceConf& conf) {
    Listing out;
    for (const OrvaneDeviceID& id : detectDummyDevice(conf)) {
        EXPECT_EQ(id.vid, 0xFFFE);
        out.emplace_back(id.pid, id.serialNumber);
    }
    return out;
}

struct ListingCase {
    const char* name;
    OrvaneDeviceConf conf;
    Listing expected;
};

TEST(DummyDeviceListing, ListsWhatTheConfigurationAccepts) {
    // Example: 0x104B = 0x1000 | 1 << 6 | 11, which is kind 1 version 1.11 with serial
    // "DUM_DEL_v1.11". A pid naming no listed version (0x1084), or kind 4 (0x4083), yields
    // nothing.
    const std::vector<ListingCase> cases{
        {"no simulated vendor", {{0x1234, 0xFFFF}, {0xFFFD, 0x1083}}, {}},
        {"empty configuration", {}, {}},
        {"newest VexaDelta2 alias", {{0xFFFE, 0x1FFF}}, {{0x1083, "DUM_DEL_v2.3"}}},
        {"one exact version", {{0xFFFE, 0x1083}}, {{0x1083, "DUM_DEL_v2.3"}}},
        {"exact 1.x version", {{0xFFFE, 0x104B}}, {{0x104B, "DUM_DEL_v1.11"}}},
        {"newest VexaEpsilon2 alias", {{0xFFFE, 0x2FFF}}, {{0x2083, "DUM_EPS_v2.3"}}},
        {"kinds in fixed order, not conf order",
         {{0xFFFE, 0x2045}, {0xFFFE, 0x1FFF}},
         {{0x1083, "DUM_DEL_v2.3"}, {0x2045, "DUM_EPS_v1.5"}}},
        {"alias and exact newest list it twice",
         {{0xFFFE, 0x1083}, {0xFFFE, 0x1FFF}},
         {{0x1083, "DUM_DEL_v2.3"}, {0x1083, "DUM_DEL_v2.3"}}},
        {"unknown version", {{0xFFFE, 0x1084}, {0xFFFE, 0x4083}}, {}},
    };
    for (const ListingCase& c : cases) {
        EXPECT_EQ(listed(c.conf), c.expected) << c.name;
    }
}

TEST(DummyDeviceListing, WildcardListsEveryVersionWithEachNewestFirstAndAgainInTableOrder) {
    Listing expected;
    // For each kind, the expected list has its newest version first and then every version in
    // table order, so the newest appears twice. Kind 1 at 2.3, for example, gives 0x1000 | 0x80 |
    // 3 = 0x1083.
    for (const Testing::SimulatedKind& kind : Testing::simulatedKinds()) {
        auto entry = [&](const OrvaneDeviceVersionPair& v) {
            return std::pair<uint16_t, std::string>(
                static_cast<uint16_t>(kind.kind << 12 | v.major << 6 | v.minor),
                kind.serialPrefix + Testing::versionText(v));
        };
        expected.push_back(entry(kind.newest));
        for (const OrvaneDeviceVersionPair& v : kind.versions) {
            expected.push_back(entry(v));
        }
    }
    EXPECT_EQ(listed({{0xFFFE, 0xFFFF}}), expected);

    // The VexaDelta2 part spelled out.
    const Listing delta2{
        {0x1083, "DUM_DEL_v2.3"},  {0x1083, "DUM_DEL_v2.3"},  {0x1049, "DUM_DEL_v1.9"},
        {0x104B, "DUM_DEL_v1.11"}, {0x1080, "DUM_DEL_v2.0"},  {0x104A, "DUM_DEL_v1.10"},
        {0x104D, "DUM_DEL_v1.13"}, {0x104C, "DUM_DEL_v1.12"}, {0x1082, "DUM_DEL_v2.2"},
        {0x1045, "DUM_DEL_v1.5"},  {0x1046, "DUM_DEL_v1.6"},  {0x1081, "DUM_DEL_v2.1"}};
    // The alias 0x1FFF gives the newest version first, then the exact pids follow in table order,
    // not in the order of the configuration. 0x1000 (0.0) and 0x10FF (3.63) name no table version
    // and add nothing.
    EXPECT_EQ(listed({{0xFFFE, 0x1FFF},
                      {0xFFFE, 0x1000},
                      {0xFFFE, 0x10FF},
                      {0xFFFE, 0x1049},
                      {0xFFFE, 0x104B},
                      {0xFFFE, 0x1080},
                      {0xFFFE, 0x104A},
                      {0xFFFE, 0x104D},
                      {0xFFFE, 0x104C},
                      {0xFFFE, 0x1082},
                      {0xFFFE, 0x1045},
                      {0xFFFE, 0x1046},
                      {0xFFFE, 0x1081},
                      {0xFFFE, 0x1083}}),
              delta2);
}

TEST(DummyDeviceListing, NewestVexaZetaIsOneDotTwenty) {
    EXPECT_EQ(listed({{0xFFFE, 0x0FFF}}), (Listing{{0x0054, "DUM_ZET_v1.20"}}));
}

TEST(DummyDeviceListing, NewestVexaBeta2IsOneDotFive) {
    EXPECT_EQ(listed({{0xFFFE, 0x3FFF}}), (Listing{{0x3045, "DUM_BET_v1.5"}}));
}

TEST(DummyDeviceListing, OneKindFromATableOfItsOwn) {
    const std::array<PackedStructView, 0> none{};
    const std::vector<KnownApi> table{
        {{1, 2}, none}, {{3, 1}, none}, {{3, 1}, none}, {{2, 9}, none}};
    std::vector<OrvaneDeviceID> out{{1, 2, "kept"}};

    addConcreteDummyDevice({{0xFFFE, 0x3FFF}, {0xFFFE, 0x3042}}, VexaDevicesEnum::VexaBeta2,
                           "X{}-{}", table, out);

    // Appended after what was there: the newest (3.1, via the alias), then the accepted
    // versions in table order (only 1.2: the conf does not name 3.1 itself).
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].serialNumber, "kept");
    // 0x30C1 = 3 << 12 | 3 << 6 | 1: kind 3 at version 3.1. The serial fills "X{}-{}" with major
    // and then minor.
    EXPECT_EQ(out[1].pid, 0x30C1);
    EXPECT_EQ(out[1].serialNumber, "X3-1");
    EXPECT_EQ(out[2].pid, 0x3042);
    EXPECT_EQ(out[2].serialNumber, "X1-2");

    std::vector<OrvaneDeviceID> empty;
    // An empty table yields nothing, even for the wildcard.
    addConcreteDummyDevice({{0xFFFE, 0xFFFF}}, VexaDevicesEnum::VexaZeta, "X{}{}", {}, empty);
    EXPECT_TRUE(empty.empty());
}

TEST(DummyDeviceCatalogueLookup, FindsTheTableEntryOfAListedIdentityOnly) {
    const auto& delta2 = VexaDelta2::known_apis;
    // A listed exact pid maps to its entry in the kind's table. Aliases, versions not in the
    // table, kind 4, kind 15 and foreign vendors all map to nullptr.
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFE, 0x1083}), &delta2[0]);
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFE, 0x2083}), &delta2[0]); // VexaEpsilon2 shares it
    // 0x1045 is version 1.5, the ninth entry of the VexaDelta2 table.
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFE, 0x1045}), &delta2[8]);
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFD, 0x1083}), nullptr);
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFE, 0x1FFF}), nullptr);
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFE, 0x1084}), nullptr);
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFE, 0x4083}), nullptr);
    EXPECT_EQ(getAPIforDummyVIDPID({0xFFFE, 0xF083}), nullptr);
}

} // namespace
} // namespace ORV
