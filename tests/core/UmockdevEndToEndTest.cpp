// Discovery, hot-plug detection and the session through the Linux stack itself (libudev
// listing and monitor, libusb transfers) on a umockdev testbed. Runs under umockdev-wrapper.
#include "core/DetectorEventLog.h"
#include "core/WritableParameter.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using ::testing::UnorderedElementsAre;

// Returns null when makeVexaProfile yields no profile for the model; the test checks for that
// before plugging anything.
std::shared_ptr<EmulatedVexaDevice> emulated(std::string_view model, uint32_t location) {
    auto profile = makeVexaProfile(model, std::nullopt, location);
    return profile ? std::make_shared<EmulatedVexaDevice>(*profile) : nullptr;
}

// Builds the identity the library should report for an emulated device from its profile's vendor,
// product and serial.
OrvaneDeviceID identityOf(const EmulatedVexaDevice& device) {
    const auto& p = device.profile();
    return {p.vendorId, p.productId, p.serial};
}

TEST(UmockdevEndToEnd, DetectorManagerAndSessionOnTheLinuxStack) {
    // The testbed needs the preload that umockdev-wrapper sets up; without it the test stops here.
    ASSERT_TRUE(UmockdevTestbed::preloadActive()) << "run under umockdev-wrapper";
    UmockdevTestbed testbed;
    // A second-generation device and a first-generation Audio Class 1.0 one.
    auto second = emulated("VexaDelta2", 0x01200000);
    auto first = emulated("VexaAlpha", 0x02130000);
    ASSERT_TRUE(second && first);
    testbed.plug(second);

    const OrvaneDeviceConf conf{vexaFamilySet()};
    Testing::DetectorEventLog events;
    // Devices already present when detection starts are reported before this call returns, which
    // the next line checks without waiting.
    auto detector = OrvaneDevice::attachDetachDetectionThread(events.callback(), conf);
    // Attached before the detector started: reported during construction.
    EXPECT_THAT(events.arrivals(), UnorderedElementsAre(identityOf(*second)));
    testbed.plug(first);
    // A later plug is reported asynchronously, so the test waits on the log before checking the
    // last arrival.
    ASSERT_TRUE(events.waitFor(2, 0));
    EXPECT_EQ(events.arrivals().back(), identityOf(*first));

    OrvaneDeviceManager manager(conf);
    std::list<std::shared_ptr<OrvaneDevice>> devices;
    std::vector<OrvaneDeviceID> added, removed;
    // The first refresh adds both devices and returns them already opened, since their info is
    // read without a separate open.
    ASSERT_TRUE(manager.refresh(devices, added, removed));
    EXPECT_THAT(added, UnorderedElementsAre(identityOf(*second), identityOf(*first)));
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& device : devices) {
        SCOPED_TRACE(::testing::Message() << device->deviceId());
        auto& emulatedDevice = device->deviceId() == identityOf(*first) ? *first : *second;
        const auto info = device->deviceInfo();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->apiVersion, emulatedDevice.profile().apiVersion);
        // On tick the session pushes a staged value to the device. A change made on the device's
        // side is read back into the session on the next tick.
        auto session = dynamic_cast<BaseVexaDevice&>(*device).getSessionAPI();
        ASSERT_NE(session, nullptr);
        const auto writable = Testing::findWritable(*session);
        ASSERT_TRUE(writable);
        session->getParam(writable->key).set(writable->second);
        device->tick(false);
        EXPECT_EQ(emulatedDevice.fieldUnsigned(writable->key), writable->second);
        ASSERT_TRUE(emulatedDevice.setFieldUnsigned(writable->key, writable->first));
        device->tick(false);
        EXPECT_EQ(std::get<uint32_t>(session->getParam(writable->key).get()), writable->first);
    }

    // After the unplug the detector reports the removal. The next refresh removes only that device
    // and leaves the other one open.
    testbed.unplug(*second);
    ASSERT_TRUE(events.waitFor(2, 1));
    EXPECT_THAT(events.removals(), UnorderedElementsAre(identityOf(*second)));
    ASSERT_TRUE(manager.refresh(devices, added, removed));
    EXPECT_TRUE(added.empty());
    EXPECT_THAT(removed, UnorderedElementsAre(identityOf(*second)));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.front()->deviceId(), identityOf(*first));
    EXPECT_NO_THROW(devices.front()->deviceInfo());
}

} // namespace
