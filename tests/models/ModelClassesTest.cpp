/*
 * Tests the device model classes over scripted or recording backends. It checks which catalogue
 * each model binds for a reported protocol version, the firmware version the model then reports,
 * VexaBeta2's fallback, VexaGamma's fixed catalogue, and which models switch the vendor backend to
 * legacy UAC1 framing on open. Every model is built through factory<Model>(), which gives it one
 * fixed identity and takes ownership of the backend.
 */
#include "models/ScriptedDeviceBackend.h"
#include "transport/RecordingControlBackend.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace ORV {
namespace {

using Testing::ScriptedDeviceBackend;
using Script = ScriptedDeviceBackend::Script;

using ModelFactory =
    std::function<std::unique_ptr<BaseVexaDevice>(std::unique_ptr<IOrvaneDeviceBackend>)>;

// Builds Model with identity 0x1234:0x5678 "SN" and a configuration that accepts only that pair,
// moving the backend into it.
template <class Model> ModelFactory factory() {
    return [](std::unique_ptr<IOrvaneDeviceBackend> backend) {
        return std::make_unique<Model>(OrvaneDeviceID{0x1234, 0x5678, "SN"},
                                       OrvaneDeviceConf{{0x1234, 0x5678}}, std::move(backend));
    };
}

// The catalogue each model binds for a reported protocol version, over its real table.
struct ChoiceRow {
    const char* model;
    ModelFactory make;
    OrvaneDeviceVersionPair reported;
    // An empty value means no catalogue should be bound for the reported version.
    std::optional<OrvaneDeviceVersionPair> bound;
};

// Lets gtest name a failing parameter as, for example, "VexaZeta reporting 1.11" instead of
// printing raw bytes.
void PrintTo(const ChoiceRow& r, std::ostream* os) {
    *os << r.model << " reporting " << r.reported.major << "." << r.reported.minor;
}

class RealCatalogueChoice : public testing::TestWithParam<ChoiceRow> {};

TEST_P(RealCatalogueChoice, BindsTheExpectedVersion) {
    const ChoiceRow& row = GetParam();
    // The scripted backend reports row.reported as its protocol version; every other script field
    // keeps its default.
    auto device =
        row.make(std::make_unique<ScriptedDeviceBackend>(Script{.apiVersion = row.reported}));

    device->open(false);

    auto session = device->getSessionAPI();
    if (!row.bound) {
        EXPECT_EQ(session, nullptr);
        // When nothing is bound, firmware reads 0.0.0, not the 9.9.9 that the scripted backend's
        // deviceInfo returns.
        EXPECT_EQ(device->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{0, 0, 0}));
    } else {
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->getVersion(), *row.bound);
    }
}

std::vector<ChoiceRow> choiceRows() {
    std::vector<ChoiceRow> rows;
    for (auto [name, make] : {std::pair{"VexaDelta2", factory<VexaDelta2Device>()},
                              std::pair{"VexaEpsilon2", factory<VexaEpsilon2Device>()}}) {
        // VexaDelta2 and VexaEpsilon2 share expectations. Reporting 2.5 binds 2.3, 1.8 binds 1.6
        // and 1.13 binds itself, while 1.4 and 3.0 bind nothing.
        rows.push_back({name, make, {2, 5}, OrvaneDeviceVersionPair{2, 3}});
        rows.push_back({name, make, {1, 8}, OrvaneDeviceVersionPair{1, 6}});
        rows.push_back({name, make, {1, 13}, OrvaneDeviceVersionPair{1, 13}});
        rows.push_back({name, make, {1, 4}, std::nullopt});
        rows.push_back({name, make, {3, 0}, std::nullopt});
    }
    // VexaZeta reporting 1.11 binds nothing, 1.25 binds 1.20 and 1.16 binds itself.
    rows.push_back({"VexaZeta", factory<VexaZetaDevice>(), {1, 11}, std::nullopt});
    rows.push_back(
        {"VexaZeta", factory<VexaZetaDevice>(), {1, 25}, OrvaneDeviceVersionPair{1, 20}});
    rows.push_back(
        {"VexaZeta", factory<VexaZetaDevice>(), {1, 16}, OrvaneDeviceVersionPair{1, 16}});
    rows.push_back(
        {"VexaBeta2", factory<VexaBeta2Device>(), {1, 2}, OrvaneDeviceVersionPair{1, 1}});
    rows.push_back(
        {"VexaBeta2", factory<VexaBeta2Device>(), {1, 7}, OrvaneDeviceVersionPair{1, 5}});
    for (auto [name, make] : {std::pair{"VexaAlpha", factory<VexaAlphaDevice>()},
                              std::pair{"VexaBeta", factory<VexaBetaDevice>()}}) {
        rows.push_back({name, make, {5, 3}, OrvaneDeviceVersionPair{5, 3}});
        rows.push_back({name, make, {5, 9}, OrvaneDeviceVersionPair{5, 4}});
        rows.push_back({name, make, {5, 1}, std::nullopt});
    }
    for (auto [name, make] : {std::pair{"VexaDelta", factory<VexaDeltaDevice>()},
                              std::pair{"VexaEpsilon", factory<VexaEpsilonDevice>()}}) {
        rows.push_back({name, make, {1, 5}, OrvaneDeviceVersionPair{1, 4}});
        rows.push_back({name, make, {1, 9}, OrvaneDeviceVersionPair{1, 7}});
        rows.push_back({name, make, {1, 1}, std::nullopt});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Models, RealCatalogueChoice, testing::ValuesIn(choiceRows()));

TEST(RealCatalogueChoice, VexaBeta2FallsBackToOneDotZeroWhoseFirstPollIsRefused) {
    // For 0.9 and for 2.0, VexaBeta2 binds its 1.0 catalogue. Open then throws invalid_argument on
    // the first poll, yet the session stays bound and firmware keeps the backend's 9.9.9.
    for (OrvaneDeviceVersionPair reported : {OrvaneDeviceVersionPair{0, 9}, {2, 0}}) {
        auto device = factory<VexaBeta2Device>()(
            std::make_unique<ScriptedDeviceBackend>(Script{.apiVersion = reported}));
        try {
            device->open(false);
            // ADD_FAILURE records the failure without leaving the loop, so the session checks
            // still run.
            ADD_FAILURE() << "the first poll must be refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Message API version not supported by the device.");
        }
        auto session = device->getSessionAPI();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->getVersion(), (OrvaneDeviceVersionPair{1, 0}));
        EXPECT_EQ(device->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{9, 9, 9}));
    }
}

// VexaGamma binds its 0.0 catalogue, whose "/config" has 12 keys, and takes the release number
// 1.2.3 as its firmware version.
TEST(VexaGammaModel, BindsItsFixedCatalogueAndTakesTheReleaseNumberAsFirmwareVersion) {
    auto device = factory<VexaGammaDevice>()(std::make_unique<ScriptedDeviceBackend>(
        Script{.apiVersion = {0, 0}, .releaseNumber = {1, 2, 3}}));
    device->open(false);
    auto session = device->getSessionAPI();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->getVersion(), (OrvaneDeviceVersionPair{0, 0}));
    EXPECT_EQ(session->getKeys("/config").size(), 12u);
    EXPECT_EQ(device->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{1, 2, 3}));
}

// With the backend in DFU mode and open(true), no session is bound and firmware keeps the
// backend's 9.9.9.
TEST(VexaGammaModel, InDfuModeGetsNoSession) {
    auto device = factory<VexaGammaDevice>()(
        std::make_unique<ScriptedDeviceBackend>(Script{.inDFU = true, .releaseNumber = {1, 2, 3}}));
    device->open(true);
    EXPECT_EQ(device->getSessionAPI(), nullptr);
    EXPECT_EQ(device->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{9, 9, 9}));
}

TEST(ModelFraming, FirstGenerationModelsPresetLegacyUac1AndSecondGenerationOnesLeaveItAlone) {
    const std::vector<std::pair<const char*, ModelFactory>> legacy{
        {"VexaAlpha", factory<VexaAlphaDevice>()},
        {"VexaBeta", factory<VexaBetaDevice>()},
        {"VexaGamma", factory<VexaGammaDevice>()},
        {"VexaDelta", factory<VexaDeltaDevice>()},
        {"VexaEpsilon", factory<VexaEpsilonDevice>()}};
    for (const auto& [name, make] : legacy) {
        auto backend = std::make_unique<Testing::RecordingControlBackend>();
        backend->selectProtocol(VendorUSBOrvaneDeviceBackend::kProtocolMK2);
        // The raw pointer is taken before the move. It stays usable because the device, which now
        // owns the backend, lives until the end of the iteration.
        auto* vendor = backend.get();
        auto device = make(std::move(backend));
        // Open throws USBBackendException in both loops. Before it does, first-generation models
        // have switched a backend preset to MK2 over to legacy UAC1 with its matching strategy.
        EXPECT_THROW(device->open(false), Exceptions::USBBackendException) << name;
        EXPECT_EQ(vendor->protocolKind(), VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC1)
            << name;
        EXPECT_NE(dynamic_cast<LegacyUAC1VendorUSBBackendStrategy*>(vendor->strategy()), nullptr)
            << name;
    }

    const std::vector<std::pair<const char*, ModelFactory>> secondGeneration{
        {"VexaZeta", factory<VexaZetaDevice>()},
        {"VexaDelta2", factory<VexaDelta2Device>()},
        {"VexaEpsilon2", factory<VexaEpsilon2Device>()},
        {"VexaBeta2", factory<VexaBeta2Device>()}};
    for (const auto& [name, make] : secondGeneration) {
        auto backend = std::make_unique<Testing::RecordingControlBackend>();
        auto* vendor = backend.get();
        auto device = make(std::move(backend));
        EXPECT_THROW(device->open(false), Exceptions::USBBackendException) << name;
        // Second-generation models leave the protocol at kProtocolNone.
        EXPECT_EQ(vendor->protocolKind(), VendorUSBOrvaneDeviceBackend::kProtocolNone) << name;
    }
}

} // namespace
} // namespace ORV
