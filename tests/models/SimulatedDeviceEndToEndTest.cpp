/*
 * Tests that the dummy backend's factory turns an identity into a model, a catalogue and an open
 * result. identity packs a kind number and an API version into a product id and a serial. Fixed
 * cases check which model class each kind builds, which firmware sets it accepts, and how unknown
 * kinds and aliases fail to open. The parameterised suite runs every kind at every version from
 * SimulatedKinds. Each case opens the device, binds the session and checks its catalogue, version
 * and serial, then carries a flag through backend memory; open must come before the session and
 * deviceInfo, and set before tick.
 */
#include "models/SimulatedKinds.h"
#include "transport/TestMessage.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <optional>

namespace ORV {
namespace {

using Testing::SimulatedKind;

// Vendor 0xFFFE; the product id holds the kind in its top four bits, the major in the next six and
// the minor in the low six, so kind 1 at 2.3 gives 0x1000 | 0x80 | 3 = 0x1083 with serial
// DUM_DEL_v2.3.
OrvaneDeviceID identity(const SimulatedKind& kind, const OrvaneDeviceVersionPair& v) {
    return {0xFFFE, static_cast<uint16_t>(kind.kind << 12 | v.major << 6 | v.minor),
            kind.serialPrefix + Testing::versionText(v)};
}

// Returns a copy of the first parameter, in getParams order, that is readable, writable, ticked
// and holds a bool, or nullopt when none does.
std::optional<SessionAPI::Param> firstPolledWritableBool(const SessionAPI& session) {
    for (const SessionAPI::Param& p : session.getParams("")) {
        if (p.isReadable() && p.isWritable() && p.isTick() &&
            std::holds_alternative<bool>(p.get())) {
            return p;
        }
    }
    return std::nullopt;
}

TEST(SimulatedDevice, MakeDeviceBuildsTheModelOfTheKindWithItsModelSet) {
    auto zeta = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x0054, "DUM_ZET_v1.20"}, {});
    auto delta2 = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x1083, "DUM_DEL_v2.3"}, {});
    auto eps2 = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x2083, "DUM_EPS_v2.3"}, {});
    auto beta2 = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x3045, "DUM_BET_v1.5"}, {});
    // Kind 5 has no simulated model, so the device built for it is expected not to be a
    // BaseVexaDevice.
    auto other = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x5045, "X"}, {});

    EXPECT_NE(dynamic_cast<VexaZetaDevice*>(zeta.get()), nullptr);
    EXPECT_NE(dynamic_cast<VexaDelta2Device*>(delta2.get()), nullptr);
    EXPECT_NE(dynamic_cast<VexaEpsilon2Device*>(eps2.get()), nullptr);
    EXPECT_NE(dynamic_cast<VexaBeta2Device*>(beta2.get()), nullptr);
    EXPECT_EQ(dynamic_cast<BaseVexaDevice*>(other.get()), nullptr);
    for (const auto& device : {zeta, delta2, eps2, beta2, other}) {
        EXPECT_NE(dynamic_cast<OrvaneDeviceDummyBackend*>(device->backendptr()), nullptr);
        EXPECT_THROW(device->deviceInfo(), std::runtime_error); // returned unopened
    }

    // The simulated VexaBeta2 carries the VexaAlpha set, not its own.
    auto accepts = [](OrvaneDevice& device, const OrvaneDeviceConf& set) {
        for (const auto& [vid, pid] : set.pairs) {
            OrvaneDeviceFWHolder fw;
            fw.vid = vid;
            fw.pid = pid;
            if (!device.isFWForMe(fw)) {
                return false;
            }
        }
        // Every pair must pass isFWForMe, and an empty set is refused so it cannot pass vacuously.
        return !set.pairs.empty();
    };
    EXPECT_TRUE(accepts(*beta2, vexaModelSet(VexaModelSlot::VexaAlpha)));
    EXPECT_FALSE(accepts(*beta2, vexaModelSet(VexaModelSlot::VexaBeta2)));
    EXPECT_TRUE(accepts(*eps2, vexaModelSet(VexaModelSlot::VexaEpsilon2)));
    EXPECT_TRUE(accepts(*other, vexaModelSet(VexaModelSlot::VexaZeta)));
}

TEST(SimulatedDevice, UnknownKindOpensAsAPlainDeviceWithTheBackendResult) {
    auto device = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x5045, "X"}, {});
    EXPECT_EQ(device->open(false), -1);
}

// A newest-version alias names a kind, not a device: whatever model makeDevice builds for
// it, the backend refuses to open it and reports no identity.
TEST(SimulatedDevice, AliasProductIdsDoNotOpen) {
    // Each product id has all twelve low bits set, for kinds 0 to 3 in turn.
    for (uint16_t pid : {0x0FFF, 0x1FFF, 0x2FFF, 0x3FFF}) {
        auto device = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, pid, "alias"}, {});
        EXPECT_EQ(device->open(false), -1) << std::hex << pid;
        EXPECT_EQ(device->deviceInfo()->serialNumber, "") << std::hex << pid;
        EXPECT_EQ(device->deviceInfo()->apiVersion, (OrvaneDeviceVersionPair{1, 1}));
    }
}

TEST(SimulatedDevice, EpsilonAliasOpensTheVexaDelta2CatalogueAsAVexaEpsilon2Device) {
    // The alias resolves to one concrete identity, which must build a VexaEpsilon2Device whose
    // session holds the first VexaDelta2 catalogue.
    const auto ids = detectDummyDevice({{0xFFFE, 0x2FFF}});
    ASSERT_EQ(ids.size(), 1u);
    auto device = OrvaneDeviceDummyBackend::makeDevice(ids[0], {});
    ASSERT_NE(dynamic_cast<VexaEpsilon2Device*>(device.get()), nullptr);
    EXPECT_EQ(device->open(false), 0);

    // The static cast relies on the ASSERT above, which ends the test when the model is not a
    // VexaEpsilon2Device.
    auto session = static_cast<BaseVexaDevice&>(*device).getSessionAPI();
    ASSERT_NE(session, nullptr);
    const auto& expected = VexaDelta2::known_apis[0].second;
    ASSERT_EQ(session->impl().messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(session->impl().messages[i].view.key, expected[i].key);
    }
}

TEST(SimulatedDevice, OpenedDeviceReportsItsVersionAndAZeroFirmwareVersion) {
    auto device = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x1083, "DUM_DEL_v2.3"}, {});
    // Product id 0x1083 carries version 2.3, which open is expected to report as the API version.
    device->open(false);
    const auto info = device->deviceInfo();
    EXPECT_EQ(info->apiVersion, (OrvaneDeviceVersionPair{2, 3}));
    EXPECT_EQ(info->fwVersion, (OrvaneDeviceVersionTriple{0, 0, 0}));
    EXPECT_FALSE(info->inDFU);
}

// Every simulated kind in every version of its table: built through makeDevice, opened,
// bound to the matching catalogue, and carrying a host value through the device memory.
using KindVersion = std::pair<SimulatedKind, OrvaneDeviceVersionPair>;

// Each instance is one kind at one version of its table, supplied by everyVersion below.
class EveryVersion
    : public testing::TestWithParam<std::pair<SimulatedKind, OrvaneDeviceVersionPair>> {};

TEST_P(EveryVersion, OpensBindsItsCatalogueAndRoundTripsAHostValue) {
    const auto& [kind, version] = GetParam();
    const OrvaneDeviceID id = identity(kind, version);
    auto device = OrvaneDeviceDummyBackend::makeDevice(id, {});
    auto* model = dynamic_cast<BaseVexaDevice*>(device.get());
    ASSERT_NE(model, nullptr);

    EXPECT_EQ(model->open(false), 0);

    auto session = model->getSessionAPI();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->getVersion(), version);
    // The catalogue found for the same vid and pid must match the session's messages in order, key
    // by key and size by size.
    const KnownApi* api = getAPIforDummyVIDPID({id.vid, id.pid});
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(session->impl().messages.size(), api->second.size());
    for (size_t i = 0; i < api->second.size(); ++i) {
        EXPECT_EQ(session->impl().messages[i].view.key, api->second[i].key);
        EXPECT_EQ(session->impl().messages[i].view.size, api->second[i].size);
    }
    EXPECT_EQ(std::get<uint32_t>(session->getParam("/version/api/major").get()), version.major);
    EXPECT_EQ(std::get<uint32_t>(session->getParam("/version/api/minor").get()), version.minor);
    // A text field holds its whole width; the serial is padded with zero bytes.
    std::string serial = std::get<std::string>(session->getParam("/version/serial").get());
    // On an all-zero field find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    serial.erase(serial.find_last_not_of('\0') + 1);
    EXPECT_EQ(serial, id.serialNumber);
    EXPECT_EQ(model->deviceInfo()->apiVersion, version);
    EXPECT_EQ(model->deviceInfo()->fwVersion, (OrvaneDeviceVersionTriple{0, 0, 0}));

    const std::optional<SessionAPI::Param> param = firstPolledWritableBool(*session);
    ASSERT_TRUE(param) << "no polled read/write flag in the catalogue";
    // The flag must start false, so that setting it true shows the round trip.
    ASSERT_FALSE(std::get<bool>(param->get()));
    param->set(true);
    // The tick sends the local change to the backend, whose read must then return the whole
    // message size.
    model->tick(false);

    // The value reached the device memory ...
    auto* message = param->impl().message;
    // A zeroed buffer of the message's size, addressed by message id and API major, receives what
    // the backend memory holds.
    Testing::TestMessage inMemory(message->view.messageId, message->view.apiMajorVersion,
                                  std::vector<uint8_t>(message->view.size, 0));
    ASSERT_EQ(model->backend().read(inMemory), static_cast<int>(message->view.size));
    EXPECT_EQ(inMemory.body(), *message->state.device);

    // ... and comes back from it on the next tick, against a device image reset locally.
    std::fill(message->state.device->begin(), message->state.device->end(), 0);
    std::fill(message->state.local->begin(), message->state.local->end(), 0);
    std::fill(message->state.base->begin(), message->state.base->end(), 0);
    model->tick(false);
    EXPECT_TRUE(std::get<bool>(param->get())) << param->key();
}

// Pairs each kind with each version of its table, in table order: 9 + 11 + 11 + 5 = 36 cases.
std::vector<std::pair<SimulatedKind, OrvaneDeviceVersionPair>> everyVersion() {
    std::vector<std::pair<SimulatedKind, OrvaneDeviceVersionPair>> out;
    for (const SimulatedKind& kind : Testing::simulatedKinds()) {
        for (const OrvaneDeviceVersionPair& v : kind.versions) {
            out.emplace_back(kind, v);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(SimulatedKinds, EveryVersion, testing::ValuesIn(everyVersion()),
                         [](const auto& info) {
                             std::string name = info.param.first.serialPrefix +
                                                Testing::versionText(info.param.second);
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

} // namespace
} // namespace ORV
