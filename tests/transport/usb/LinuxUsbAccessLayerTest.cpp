// The USB access layer over the Linux stack itself (libudev listing and monitor, sysfs
// descriptors, libusb open and control transfers) against emulated devices on a umockdev
// testbed. Runs under umockdev-wrapper.
#include "TestUsbDevice.h"

#include "support/Clock.h"
#include "support/IOReturnCodes.h"
#include "transport/usb/DfuInterfaceEnumerator.h"
#include "transport/usb/UsbDevice.h"
#include "transport/usb/UsbDeviceEnumerator.h"
#include "transport/usb/UsbInterface.h"
#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"
#include "transport/usb/linux/LinuxUsbOs.h"

#include "transport/usb/SmallVexaCatalogues.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

using namespace Pellix;
using namespace Pellix::IOReturn;
using namespace UsbTest;
using ORV::Emulation::EmulatedVexaDevice;
using ORV::Emulation::UmockdevTestbed;
using ORV::Emulation::VexaInterfaceLayout;

// Builds a vendor/product filter from the pairs; an empty list matches no device, and a product of
// 0xFFFF matches any product of that vendor, as the listing cases show.
TbUsbVidPidList Filter(std::initializer_list<TbUsbVidPid> entries) {
    TbUsbVidPidList list;
    for (auto e : entries) {
        list.AddVidPid(e.vid, e.pid);
    }
    return list;
}

DeviceLayout At(uint16_t vid, uint16_t pid, uint32_t location) {
    auto layout = Layout(vid, pid);
    layout.location = location;
    return layout;
}

// Each test gets a fresh umockdev testbed and a LinuxUsbOs installed as the USB stack, with a
// manual clock so tests read how long the stack slept.
class LinuxUsbAccessLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UmockdevTestbed::preloadActive()) << "run under umockdev-wrapper";
        // The testbed is built before the stack is created and installed; TearDown undoes the two
        // in reverse order.
        testbed = std::make_unique<UmockdevTestbed>(options());
        LinuxUsbOs::Options o;
        o.clock = clock;
        os = std::make_shared<LinuxUsbOs>(o);
        InstallUsbOs(os);
    }
    void TearDown() override {
        // Every registry handle a test takes, such as one from GetUsbInterface, must be released
        // by now or this check fails.
        if (os) {
            EXPECT_EQ(os->LiveObjectCount(), 0u) << "registry handles left retained";
        }
        InstallUsbOs(nullptr);
        os.reset(); // ends libusb before the testbed goes
        testbed.reset();
    }
    // Derived fixtures can override this to build the testbed with other options; this one uses
    // the defaults.
    virtual UmockdevTestbed::Options options() const { return {}; }

    std::shared_ptr<TestUsbDevice> Plug(DeviceLayout layout) {
        auto device = std::make_shared<TestUsbDevice>(std::move(layout));
        testbed->plug(device);
        return device;
    }

    // Requires the filter to match exactly one device and opens entry 0; a failed ASSERT in this
    // void helper returns from the helper only, and the test goes on.
    void OpenOnly(UsbDevice& device, uint16_t vid, uint16_t pid) {
        UsbDeviceEnumerator enumerator;
        ASSERT_EQ(enumerator.Enumerate(Filter({{vid, pid}})), TSTATUS_SUCCESS);
        uint32_t count = 0;
        ASSERT_EQ(enumerator.GetDeviceCount(count), TSTATUS_SUCCESS);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(device.Open(enumerator, 0, false), TSTATUS_SUCCESS);
    }

    std::shared_ptr<ORV::Support::ManualClock> clock =
        std::make_shared<ORV::Support::ManualClock>();
    std::unique_ptr<UmockdevTestbed> testbed;
    std::shared_ptr<LinuxUsbOs> os;
};

TEST_F(LinuxUsbAccessLayerTest, ListsAndFiltersThroughUdevWithoutOpeningAnything) {
    auto a = Plug(At(0x1234, 0x0001, 0x01200000));
    auto b = Plug(At(0x1234, 0x0002, 0x01310000)); // behind a hub: 1-3.1
    auto c = Plug(At(0x5678, 0x0001, 0x02100000));
    struct Case {
        const char* name;
        TbUsbVidPidList filter;
        uint32_t count;
    };
    // The 0x1234 devices are a and b, so the wildcard finds 2; the two-vendor filter finds c by
    // vendor and a by pair, also 2; 0x9999 matches no plugged device.
    const Case cases[] = {
        {"empty list", Filter({}), 0},
        {"wildcard", Filter({{0x1234, 0xFFFF}}), 2},
        {"pair", Filter({{0x1234, 2}}), 1},
        {"two vendors", Filter({{0x5678, 0xFFFF}, {0x1234, 1}}), 2},
        {"root hubs are not ours", Filter({{0x9999, 0xFFFF}}), 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        UsbDeviceEnumerator enumerator;
        ASSERT_EQ(enumerator.Enumerate(test.filter), TSTATUS_SUCCESS);
        // Seeded with 99 so a call that left the count untouched fails the check.
        uint32_t count = 99;
        EXPECT_EQ(enumerator.GetDeviceCount(count), TSTATUS_SUCCESS);
        EXPECT_EQ(count, test.count);
    }
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 2}})), TSTATUS_SUCCESS);
    auto properties = enumerator.GetProperties(0);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->string(RegistryKeys::kSerialNumberString), "SN-0001");
    EXPECT_EQ(properties->uint32(RegistryKeys::kLocationId), 0x01310000u);
    EXPECT_EQ(properties->uint8(RegistryKeys::kDeviceSpeed), 2);
    // The filter matched one device, so index 1 gives no properties.
    EXPECT_FALSE(enumerator.GetProperties(1));
    // No device saw a control transfer, so listing, filtering and properties came from udev and
    // sysfs alone.
    for (const auto& device : {a, b, c}) {
        EXPECT_EQ(testbed->counters(*device).controlTransfers, 0u);
    }
}

TEST_F(LinuxUsbAccessLayerTest, OpensAndReadsIdentityDescriptorsStringsAndLanguages) {
    auto layout = At(0x1234, 0x0042, 0x01400000);
    layout.bcdDevice = 0x0315;
    layout.speed = ORV::Emulation::UsbSpeed::Full;
    layout.languages = {0x0409, 0x0407};
    // Interface 1 has class 0xFE, subclass 1, and must read back as class 0xFE at the end of the
    // test.
    layout.interfaces = {{0, 0, 0xFF, 0xF0, 0}, {1, 0, 0xFE, 1, 1}};
    auto device = Plug(layout);
    device->setString(4, std::u16string(200, u'q'));

    UsbDevice usb;
    OpenOnly(usb, 0x1234, 0x0042);
    uint16_t vendor = 0, product = 0, release = 0;
    // Outputs start at values the device does not report, so an untouched output fails its check.
    uint8_t speed = 9, configurations = 0, iSerial = 0;
    uint32_t location = 0;
    EXPECT_EQ(usb.GetDeviceVendor(vendor), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.GetDeviceProduct(product), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.GetDeviceReleaseNumber(release), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.GetDeviceSpeed(&speed), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.GetNumberOfConfigurations(configurations), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.GetLocationID(location), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.USBGetSerialNumberStringIndex(iSerial), TSTATUS_SUCCESS);
    EXPECT_EQ(vendor, 0x1234);
    EXPECT_EQ(product, 0x0042);
    EXPECT_EQ(release, 0x0315);
    EXPECT_EQ(speed, 1);
    EXPECT_EQ(configurations, 1);
    EXPECT_EQ(location, 0x01400000u);
    EXPECT_EQ(iSerial, 3);

    const uint8_t* current = usb.GetCurrentConfigurationDescriptor();
    ASSERT_NE(current, nullptr);
    // The current descriptor must match one built from the same layout: wTotalLength in bytes 2
    // and 3 first, then every byte.
    const auto expected = BuildConfiguration(layout);
    ASSERT_EQ(size_t(current[2] | current[3] << 8), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(current, current + expected.size()), expected);
    EXPECT_EQ(usb.SetConfiguration(1), TSTATUS_SUCCESS); // the active one

    char text[128];
    ASSERT_EQ(usb.GetUsbStringDescriptorString(iSerial, 0x0409, text, sizeof text),
              TSTATUS_SUCCESS);
    EXPECT_STREQ(text, "SN-0001");
    // A well-formed descriptor holds at most 126 characters (bLength is a byte).
    ASSERT_EQ(usb.GetUsbStringDescriptorString(4, 0x0409, text, sizeof text), TSTATUS_SUCCESS);
    // At most 255 bytes, less the 2-byte header, leaves 253, and whole 2-byte UTF-16 units give
    // 126.
    EXPECT_EQ(std::string(text), std::string(126, 'q'));
    // No string is set at index 9, and the device's stall comes back as kIOUSBPipeStalled.
    EXPECT_EQ(usb.GetUsbStringDescriptorString(9, 0x0409, text, sizeof text), kIOUSBPipeStalled);
    std::vector<uint8_t> oversized(300, 'z');
    // A string descriptor claiming the largest bLength, followed by 298 filler bytes.
    oversized[0] = 0xFF;
    oversized[1] = 3;
    // Only wValue 0x0305 and 0x0306, string descriptors 5 and 6, are replaced; returning nullopt
    // leaves every other request to the device's own descriptors.
    device->setDescriptorHandler([&](const SetupPacket& setup) -> std::optional<ControlReply> {
        if (setup.wValue == 0x0305) {
            return ControlReply{ControlOutcome::Ack, {9, 3, 'o', 0, 'd'}}; // odd, bLength lies
        }
        if (setup.wValue == 0x0306) {
            return ControlReply{ControlOutcome::Ack, oversized}; // more than asked for
        }
        return std::nullopt;
    });
    ASSERT_EQ(usb.GetUsbStringDescriptorString(5, 0x0409, text, sizeof text), TSTATUS_SUCCESS);
    // Only five bytes arrive though bLength says 9; the result is "o", so the lone trailing byte
    // does not become a character.
    EXPECT_STREQ(text, "o");
    ASSERT_EQ(usb.GetUsbStringDescriptorString(6, 0x0409, text, sizeof text), TSTATUS_SUCCESS);
    // The 300-byte reply, longer than asked for, yields 127 characters, one less than the 128-byte
    // buffer.
    EXPECT_EQ(std::string(text).size(), 127u);

    uint16_t languages[4] = {};
    uint32_t count = 0;
    // The list has room for 4 but the device has 2 languages, so count is 2 and index 1 holds the
    // second one set, 0x0407.
    ASSERT_EQ(usb.GetLanguageIdList(languages, 4, count), TSTATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(languages[1], 0x0407);

    // Interfaces of the active configuration, in order.
    IoObject second = usb.GetUsbInterface(1);
    ASSERT_NE(second, 0u);
    // The layout has two interfaces, so index 2 gives the null object 0.
    EXPECT_EQ(usb.GetUsbInterface(2), 0u);
    UsbInterface interface;
    ASSERT_EQ(interface.Open(second, true), TSTATUS_SUCCESS);
    // Released once the interface is open, so TearDown's live-object check passes.
    usb.Os()->Release(second);
    uint8_t cls = 0;
    EXPECT_EQ(interface.GetInterfaceClass(cls), TSTATUS_SUCCESS);
    EXPECT_EQ(cls, 0xFE);
}

TEST_F(LinuxUsbAccessLayerTest, ControlRequestsOfEveryDirectionAndRecipient) {
    auto device = Plug(At(0x1234, 1, 0x01200000));
    // OUT requests get the default reply; IN requests get eight bytes echoing bmRequestType,
    // bRequest, the low byte of wValue, the high byte of wIndex and the OUT length, then 0xAA,
    // 0xBB, 0xCC.
    device->setHandler([](const SetupPacket& setup, std::span<const uint8_t> out) {
        if (!setup.isIn()) {
            return ControlReply{};
        }
        return ControlReply{ControlOutcome::Ack,
                            {setup.bmRequestType, setup.bRequest, uint8_t(setup.wValue),
                             uint8_t(setup.wIndex >> 8), uint8_t(out.size()), 0xAA, 0xBB, 0xCC}};
    });
    UsbDevice usb;
    OpenOnly(usb, 0x1234, 1);
    using Form = TSTATUS (UsbDevice::*)(uint8_t, uint8_t, uint16_t, uint16_t, uint32_t, void*,
                                        uint32_t, uint32_t*);
    // Each method pairs with the bmRequestType base it must send: class IN, class OUT, vendor IN,
    // vendor OUT; recipients 0 to 3 fill the low bits.
    const std::pair<Form, uint8_t> forms[] = {{&UsbDevice::ClassRequestIn, 0xA0},
                                              {&UsbDevice::ClassRequestOut, 0x20},
                                              {&UsbDevice::VendorRequestIn, 0xC0},
                                              {&UsbDevice::VendorRequestOut, 0x40}};
    for (const auto& [form, base] : forms) {
        for (uint8_t recipient : {0, 1, 2, 3}) {
            SCOPED_TRACE(int(base | recipient));
            // wIndex: the vendor interface (0) in the low byte, an entity in the high byte.
            uint8_t buffer[6] = {1, 2, 3, 4, 5, 6};
            uint32_t transferred = 0;
            ASSERT_EQ((usb.*form)(recipient, 0x33, 0x0102, 0x0700, 500, buffer, sizeof buffer,
                                  &transferred),
                      TSTATUS_SUCCESS);
            EXPECT_EQ(transferred, 6u); // an IN reply of 8 bytes is cut to the 6 asked for
            const auto setup = device->requests().back();
            EXPECT_EQ(setup.bmRequestType, base | recipient);
            EXPECT_EQ(setup.wValue, 0x0102);
            EXPECT_EQ(setup.wIndex, 0x0700);
            // Bit 7 set means IN: echo bytes 0, 3 and 5 must be the request type, 0x07 from wIndex
            // and the first filler byte.
            if (base & 0x80) {
                EXPECT_EQ(buffer[0], base | recipient);
                EXPECT_EQ(buffer[3], 0x07);
                EXPECT_EQ(buffer[5], 0xAA);
            } else {
                // For OUT the device must have received all six buffer bytes unchanged.
                EXPECT_EQ(device->lastOutData(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
            }
        }
    }
}

TEST_F(LinuxUsbAccessLayerTest, DeviceFaultsMapOntoReturnCodes) {
    auto device = Plug(At(0x1234, 1, 0x01200000));
    // Captured by reference, so each reassignment below changes how the device answers the next
    // request.
    ControlOutcome outcome = ControlOutcome::Stall;
    device->setHandler([&](const SetupPacket&, std::span<const uint8_t>) {
        return ControlReply{outcome, {1, 2}};
    });
    UsbDevice usb;
    OpenOnly(usb, 0x1234, 1);
    uint8_t buffer[2];
    uint32_t transferred = 9;
    // A stall maps to kIOUSBPipeStalled and resets transferred from 9 to 0.
    EXPECT_EQ(usb.VendorRequestIn(0, 1, 0, 0, 500, buffer, 2, &transferred), kIOUSBPipeStalled);
    EXPECT_EQ(transferred, 0u);
    outcome = ControlOutcome::Timeout; // libusb's own time-out ends it: keep it short
    EXPECT_EQ(usb.VendorRequestIn(0, 1, 0, 0, 20, buffer, 2, nullptr), kIOUSBTransactionTimeout);
    outcome = ControlOutcome::Ack;
    EXPECT_EQ(usb.VendorRequestIn(0, 1, 0, 0, 500, buffer, 2, &transferred), TSTATUS_SUCCESS);
    EXPECT_EQ(transferred, 2u);
    outcome = ControlOutcome::Disconnected;
    EXPECT_EQ(usb.VendorRequestIn(0, 1, 0, 0, 500, buffer, 2, nullptr), kIOReturnNoDevice);
    outcome = ControlOutcome::Ack;
    // Once a request found the device disconnected, it stays gone: even an acknowledging handler
    // now gets kIOReturnNoDevice.
    EXPECT_EQ(usb.VendorRequestIn(0, 1, 0, 0, 500, buffer, 2, nullptr), kIOReturnNoDevice);
}

TEST_F(LinuxUsbAccessLayerTest, AudioInterfacesStayWithTheKernelDriver) {
    auto profile = ORV::Emulation::Testing::secondGenerationProfile();
    profile.locationId = 0x01200000;
    auto device = std::make_shared<EmulatedVexaDevice>(profile);
    testbed->plug(device);
    const uint16_t vid = profile.vendorId;
    const uint16_t pid = profile.productId;

    UsbDevice usb;
    OpenOnly(usb, vid, pid);
    // A message request to the vendor interface goes through (claimed by the layer).
    uint8_t reply[2] = {};
    uint32_t transferred = 0;
    // Recipient 1 is an interface and wIndex selects the vendor interface; the two-byte reply must
    // arrive whole.
    EXPECT_EQ(
        usb.VendorRequestIn(1, 0x00, 0, VexaInterfaceLayout::kVendor, 500, reply, 2, &transferred),
        TSTATUS_SUCCESS);
    EXPECT_EQ(transferred, 2u);
    // The clock source sits on the audio-control interface, which snd-usb-audio holds.
    uint8_t rate[4] = {};
    // wIndex puts the clock source ID in the high byte and the audio-control interface in the low
    // byte; the check requires failure, not a given code.
    EXPECT_NE(usb.ClassRequestIn(
                  1, 0x01, 0x0100,
                  uint16_t(profile.clockSourceId << 8 | VexaInterfaceLayout::kAudioControl), 500,
                  rate, 4, nullptr),
              TSTATUS_SUCCESS);
    IoObject audio = usb.GetUsbInterface(VexaInterfaceLayout::kAudioControl);
    ASSERT_NE(audio, 0u);
    UsbInterface interface;
    // Opening the audio-control interface fails busy and leaves the object closed; the same object
    // is opened on the DFU interface below.
    EXPECT_EQ(interface.Open(audio, true), kIOReturnBusy);
    EXPECT_FALSE(interface.IsOpen());
    usb.Os()->Release(audio);

    // The DFU run-time interface is found, opened exclusively and answers class requests.
    DfuInterfaceEnumerator dfu;
    // The DFU listing filters on the vendor with any product and must place the interface at the
    // device's location.
    ASSERT_EQ(dfu.EnumerateDfuInterfaces(Filter({{vid, 0xFFFF}})), TSTATUS_SUCCESS);
    uint32_t location = 0;
    ASSERT_TRUE(dfu.GetUsbLocationId(0, location));
    EXPECT_EQ(location, 0x01200000u);
    ASSERT_EQ(interface.Open(dfu, 0, true), TSTATUS_SUCCESS);
    uint8_t status[6] = {0xFF};
    // The class request goes to the DFU run-time interface number and must return all six bytes.
    EXPECT_EQ(usb.ClassRequestIn(1, 0x03, 0, VexaInterfaceLayout::kDfuRuntime, 500, status, 6,
                                 &transferred),
              TSTATUS_SUCCESS);
    EXPECT_EQ(transferred, 6u);
    interface.Close();
    usb.Close();
    // No kernel driver was detached from the device at any point in the test.
    EXPECT_EQ(testbed->counters(*device).kernelDriverDetaches, 0u);
}

TEST_F(LinuxUsbAccessLayerTest, MonitorReportsArrivalAndRemovalAndTheNewDeviceOpens) {
    auto monitor = os->CreateDeviceMonitor();
    ASSERT_NE(monitor, nullptr);
    // The events of our device (the testbed's hubs arrive too), waiting a bounded time for
    // events that are already on their way.
    auto next = [&](RegistryEvent::Kind kind) -> std::optional<RegistryEvent> {
        for (int i = 0; i < 50; ++i) {
            std::vector<RegistryEvent> events;
            EXPECT_TRUE(monitor->WaitForEvents(events, 100));
            for (const auto& e : events) {
                if (e.kind == kind && e.entry.properties.uint16(RegistryKeys::kProductId) == 7) {
                    return e;
                }
            }
        }
        return std::nullopt;
    };
    auto device = Plug(At(0x1234, 7, 0x01500000));
    auto arrival = next(RegistryEvent::Kind::Arrived);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->entry.properties.uint32(RegistryKeys::kLocationId), 0x01500000u);
    EXPECT_EQ(arrival->entry.properties.string(RegistryKeys::kSerialNumberString), "SN-0001");

    {
        UsbDevice usb; // right after the arrival
        OpenOnly(usb, 0x1234, 7);
        char text[64];
        EXPECT_EQ(usb.GetUsbStringDescriptorString(2, 0x0409, text, sizeof text), TSTATUS_SUCCESS);
        EXPECT_STREQ(text, "Gadget");
    }

    // The device opened in the block above is closed by now, before it is unplugged.
    ASSERT_TRUE(testbed->unplug(*device));
    auto removal = next(RegistryEvent::Kind::Removed);
    ASSERT_TRUE(removal);
    // The removal must carry the same registry key as the arrival.
    EXPECT_EQ(removal->entry.key, arrival->entry.key);
    std::vector<RegistryEvent> events;
    // After Stop, WaitForEvents with a timeout of -1 must return false.
    monitor->Stop();
    EXPECT_FALSE(monitor->WaitForEvents(events, -1));
}

TEST_F(LinuxUsbAccessLayerTest, OpeningADeviceThatLeftGivesUpWithinTheRetryBudget) {
    Plug(At(0x1234, 1, 0x01200000));
    auto device = Plug(At(0x1234, 2, 0x01300000));
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 2}})), TSTATUS_SUCCESS);
    // The device leaves after the listing was taken, so entry 0 is stale when opened.
    ASSERT_TRUE(testbed->unplug(*device));
    UsbDevice usb;
    EXPECT_EQ(usb.Open(enumerator, 0, false), kIOReturnNoDevice);
    EXPECT_FALSE(usb.IsOpen());
    // A just-arrived device is retried for the budget on the stack's clock, not longer.
    EXPECT_LE(clock->slept(), std::chrono::milliseconds(1020));
}

TEST_F(LinuxUsbAccessLayerTest, AnOpenWaitsOnlyForADeviceThatJustArrivedAndIsStillThere) {
    Plug(At(0x1234, 1, 0x01200000));
    auto left = Plug(At(0x1234, 2, 0x01300000));
    auto alsoLeft = Plug(At(0x1234, 3, 0x01400000));
    UsbDeviceEnumerator enumerator;
    // All three are listed before two are unplugged, so the listing goes stale for products 2 and
    // 3.
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(enumerator.GetDeviceCount(count), TSTATUS_SUCCESS);
    ASSERT_EQ(count, 3u);
    ASSERT_TRUE(testbed->unplug(*left));
    ASSERT_TRUE(testbed->unplug(*alsoLeft));
    // The listing still holds the two that left; opening them costs no wait, and the one
    // asked for opens at once.
    for (uint32_t i = 0; i < count; ++i) {
        // Properties of listed entries stay readable after their device left.
        const auto product = enumerator.GetProperties(i)->uint16(RegistryKeys::kProductId);
        SCOPED_TRACE(testing::Message() << "product " << *product);
        UsbDevice usb;
        EXPECT_EQ(usb.Open(enumerator, i, false),
                  *product == 1 ? TSTATUS_SUCCESS : kIOReturnNoDevice);
    }
    // Neither stale entry made the stack sleep at all.
    EXPECT_EQ(clock->slept(), std::chrono::milliseconds(0));

    // A device that is there but cannot be opened yet (its node is missing, as before udev
    // has made it) is waited for on its first open only.
    auto late = Plug(At(0x1234, 4, 0x01500000));
    const auto plugged = testbed->find(*late);
    ASSERT_TRUE(plugged);
    // Deleting the device node under the testbed root leaves the device listed but unopenable.
    ASSERT_EQ(::unlink((testbed->rootDir() + plugged->devNode).c_str()), 0);
    UsbDeviceEnumerator again;
    ASSERT_EQ(again.Enumerate(Filter({{0x1234, 4}})), TSTATUS_SUCCESS);
    UsbDevice first;
    // The first open sleeps for the retry budget, between 1000 and 1020 ms on the manual clock,
    // then fails.
    EXPECT_EQ(first.Open(again, 0, false), kIOReturnNoDevice);
    EXPECT_GE(clock->slept(), std::chrono::milliseconds(1000));
    EXPECT_LE(clock->slept(), std::chrono::milliseconds(1020));
    const auto waited = clock->slept();
    UsbDevice second;
    EXPECT_EQ(second.Open(again, 0, false), kIOReturnNoDevice);
    // A second open of the same device fails without any further sleep.
    EXPECT_EQ(clock->slept(), waited);
}

} // namespace
