// The device manager over the emulated bus and the simulated catalogue: what refresh reports,
// when it rebuilds, and what an unchanged refresh costs.
#include "core/ForwardingUsbOs.h"
#include "core/LogCapture.h"
#include "transport/usb/TestUsbDevice.h"

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using DeviceList = std::list<std::shared_ptr<OrvaneDevice>>;

const OrvaneDeviceConf::Pair kDelta2 = vexaApplicationModeSet(VexaModelSlot::VexaDelta2).pairs[0];
const OrvaneDeviceConf::Pair kZeta = vexaApplicationModeSet(VexaModelSlot::VexaZeta).pairs[0];
const OrvaneDeviceID kSimulated{0xFFFE, 0x1083, "DUM_DEL_v2.3"};

// A bare device under a model's vendor/product: it opens (the model finds no catalogue for
// the protocol version it cannot read, and stays without a session) with little traffic.
std::shared_ptr<UsbTest::TestUsbDevice> bareDevice(OrvaneDeviceConf::Pair pair,
                                                   std::optional<std::u16string> serial) {
    UsbTest::DeviceLayout layout = UsbTest::Layout(pair.first, pair.second);
    layout.serial = std::move(serial);
    return std::make_shared<UsbTest::TestUsbDevice>(layout);
}

std::vector<OrvaneDeviceID> idsOf(const DeviceList& devices) {
    std::vector<OrvaneDeviceID> ids;
    for (const auto& d : devices) {
        ids.push_back(d->deviceId());
    }
    return ids;
}

bool isOpen(const OrvaneDevice& device) {
    try {
        device.deviceInfo();
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = EmulatedBus::install();
        os_ = std::make_shared<Testing::ForwardingUsbOs>(Pellix::ActiveUsbOs());
        Pellix::InstallUsbOs(os_);
    }
    void TearDown() override { EmulatedBus::uninstall(); }

    EmulatedBus::DeviceId plug(OrvaneDeviceConf::Pair pair, std::optional<std::u16string> serial) {
        return bus_->plug(bareDevice(pair, std::move(serial)));
    }

    std::shared_ptr<EmulatedBus> bus_;
    std::shared_ptr<Testing::ForwardingUsbOs> os_;
    OrvaneDeviceConf conf_{
        {kDelta2.first, kDelta2.second}, {kZeta.first, kZeta.second}, {0xFFFE, 0x1083}};
    DeviceList devices_;
    std::vector<OrvaneDeviceID> added_;
    std::vector<OrvaneDeviceID> removed_;
};

TEST_F(DeviceManagerTest, RefreshFollowsArrivalsAndRemovals) {
    const OrvaneDeviceID a{kDelta2.first, kDelta2.second, "D2-A"};
    const OrvaneDeviceID b{kZeta.first, kZeta.second, "ZT-B"};
    plug(kDelta2, u"D2-A");
    const auto busB = plug(kZeta, u"ZT-B");
    OrvaneDeviceManager manager(conf_);

    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_THAT(added_, ElementsAre(a, b, kSimulated)); // real devices first
    EXPECT_TRUE(removed_.empty());
    EXPECT_THAT(idsOf(devices_), ElementsAre(a, b, kSimulated));
    EXPECT_EQ(typeid(*devices_.front()), typeid(VexaDelta2Device));
    for (const auto& d : devices_) {
        EXPECT_TRUE(isOpen(*d));
    }

    // Nothing changed: one registry listing, no device traffic, the same open objects.
    const DeviceList before = devices_;
    os_->resetListings();
    bus_->resetCounters();
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_TRUE(added_.empty());
    EXPECT_TRUE(removed_.empty());
    EXPECT_EQ(devices_, before);
    EXPECT_EQ(os_->listings(), 1);
    EXPECT_EQ(bus_->counters().controlTransfers, 0u);
    EXPECT_EQ(bus_->counters().opens, 0u);
    for (const auto& d : devices_) {
        EXPECT_TRUE(isOpen(*d));
    }

    // One device leaves: every object is replaced. The remaining ones were closed first; the
    // departed one is only dropped from the list, so the host's own reference stays usable.
    bus_->unplug(busB);
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_TRUE(added_.empty());
    EXPECT_THAT(removed_, ElementsAre(b));
    EXPECT_THAT(idsOf(devices_), ElementsAre(a, kSimulated));
    for (const auto& old : before) {
        EXPECT_EQ(std::count(devices_.begin(), devices_.end(), old), 0);
        EXPECT_EQ(isOpen(*old), old->deviceId() == b);
    }

    // It comes back.
    plug(kZeta, u"ZT-B");
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_THAT(added_, ElementsAre(b));
    EXPECT_TRUE(removed_.empty());
    EXPECT_THAT(idsOf(devices_), ElementsAre(a, b, kSimulated));
}

TEST_F(DeviceManagerTest, SerialNumbersMatchByPrefix) {
    // A device whose serial reads back empty matches the host's object for it.
    plug(kDelta2, u"");
    OrvaneDeviceManager manager(conf_);
    devices_.push_back(OrvaneDevice::enumerate(OrvaneDeviceConf{{0xFFFE, 0x1083}}).front());
    devices_.push_back(std::shared_ptr<OrvaneDevice>(OrvaneDeviceFactory::makeDevice(
        {kDelta2.first, kDelta2.second, "HOST-KNOWN"}, OrvaneDevice::findBackend())));
    const DeviceList before = devices_;
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_TRUE(added_.empty());
    EXPECT_TRUE(removed_.empty());
    EXPECT_EQ(devices_, before);

    // Two devices whose serials are prefixes of each other count as one identity: once both
    // are known, unplugging either goes unnoticed.
    bus_->unplugAll();
    devices_.clear();
    plug(kZeta, u"AB12");
    const auto longer = plug(kZeta, u"ab1234");
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_EQ(added_.size(), 3u);
    bus_->unplug(longer);
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_TRUE(added_.empty());
    EXPECT_TRUE(removed_.empty());
}

TEST_F(DeviceManagerTest, ChangesAreReportedInUnstablePartitionOrder) {
    // Both lists are split in place by swapping the first element that fails the test with
    // the last one that passes, so the changed entries of [A, B, C, D] where A and C changed
    // come out as C, A. Hosts see this order; a stable split would give A, C.
    const OrvaneDeviceConf conf{{kDelta2.first, kDelta2.second}};
    std::vector<OrvaneDeviceID> ids;
    std::vector<EmulatedBus::DeviceId> onBus;
    for (const char16_t* serial : {u"P-A", u"P-B", u"P-C", u"P-D"}) {
        onBus.push_back(plug(kDelta2, serial));
        const std::u16string s(serial);
        ids.push_back({kDelta2.first, kDelta2.second, std::string(s.begin(), s.end())});
    }
    OrvaneDeviceManager manager(conf);

    // The host already holds B and D.
    for (const auto& id : {ids[1], ids[3]}) {
        devices_.push_back(std::shared_ptr<OrvaneDevice>(
            OrvaneDeviceFactory::makeDevice(id, OrvaneDevice::findBackend())));
    }
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_THAT(added_, ElementsAre(ids[2], ids[0]));
    EXPECT_TRUE(removed_.empty());
    EXPECT_THAT(idsOf(devices_), ElementsAre(ids[0], ids[1], ids[2], ids[3]));

    bus_->unplug(onBus[0]);
    bus_->unplug(onBus[2]);
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_TRUE(added_.empty());
    EXPECT_THAT(removed_, ElementsAre(ids[2], ids[0]));
    EXPECT_THAT(idsOf(devices_), ElementsAre(ids[1], ids[3]));
}

TEST_F(DeviceManagerTest, DeviceWithoutSerialStringIsNeitherListedNorBuilt) {
    // Such a device is invisible to the registry listing; if the rebuild made an object
    // for it, every later refresh would report it removed and rebuild the whole list.
    const OrvaneDeviceID a{kDelta2.first, kDelta2.second, "D2-A"};
    plug(kZeta, std::nullopt);
    plug(kDelta2, u"D2-A");
    OrvaneDeviceManager manager(conf_);
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_THAT(added_, ElementsAre(a, kSimulated));
    EXPECT_THAT(idsOf(devices_), ElementsAre(a, kSimulated));

    const DeviceList before = devices_;
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_TRUE(added_.empty());
    EXPECT_TRUE(removed_.empty());
    EXPECT_EQ(devices_, before);
}

TEST_F(DeviceManagerTest, IdentitiesWithoutModelAreReportedButNotBuilt) {
    const OrvaneDeviceConf conf{{0x1234, 0xFFFF}, {kDelta2.first, kDelta2.second}};
    plug({0x1234, 0x0001}, u"OTHER-1");
    plug(kDelta2, u"D2-A");
    OrvaneDeviceManager manager(conf);
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_THAT(added_, ElementsAre(OrvaneDeviceID{0x1234, 0x0001, "OTHER-1"},
                                    OrvaneDeviceID{kDelta2.first, kDelta2.second, "D2-A"}));
    EXPECT_THAT(idsOf(devices_),
                ElementsAre(OrvaneDeviceID{kDelta2.first, kDelta2.second, "D2-A"}));
}

TEST_F(DeviceManagerTest, UnreadableRegistryLeavesSimulatedDevices) {
    Testing::LogCapture log;
    plug(kDelta2, u"D2-A");
    os_->failListings(true);
    OrvaneDeviceManager manager(conf_);
    ASSERT_TRUE(manager.refresh(devices_, added_, removed_));
    EXPECT_THAT(added_, ElementsAre(kSimulated));
    EXPECT_THAT(idsOf(devices_), ElementsAre(kSimulated));
    EXPECT_THAT(
        log.lines(),
        ::testing::Contains("warning: OrvaneDevice::enumerate: Native backend init failed: PELLIX: "
                            "Enumeration failed."));
}

TEST_F(DeviceManagerTest, FailedOpenEmptiesTheList) {
    Testing::LogCapture log;
    plug(kZeta, u"ZT-B");
    auto broken = bareDevice(kDelta2, u"D2-A");
    // Its product string cannot be read, so it has no device information.
    broken->setDescriptorHandler([](const SetupPacket& s) -> std::optional<ControlReply> {
        if (s.bRequest == 6 && s.wValue == 0x0302) {
            return ControlReply{ControlOutcome::Stall, {}};
        }
        return std::nullopt;
    });
    bus_->plug(broken);
    OrvaneDeviceManager manager(conf_);
    EXPECT_FALSE(manager.refresh(devices_, added_, removed_));
    EXPECT_TRUE(devices_.empty());
    EXPECT_EQ(added_.size(), 3u);
    EXPECT_THAT(log.lines(), ::testing::Contains(
                                 "error: Error when opening a device: Failed to read device info"));
}

} // namespace
