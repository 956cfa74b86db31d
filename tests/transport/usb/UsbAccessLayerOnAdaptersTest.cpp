// The USB access layer against the family's emulated devices on both adapters: on its Linux
// stack (libudev + libusb) with the devices on a umockdev testbed, the Linux path end to end,
// and on the in-process emulated bus. Runs under umockdev-wrapper.

#include "transport/usb/DfuInterfaceEnumerator.h"
#include "transport/usb/UsbDevice.h"
#include "transport/usb/UsbDeviceEnumerator.h"
#include "transport/usb/UsbInterface.h"
#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include "support/IOReturnCodes.h"

#include <VexaAPI/EmulatedBus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace ORV::Emulation {
namespace {

using namespace Pellix;
using namespace Pellix::IOReturn;

// Builds an emulated device from the named model's profile at the given version and bus location.
// When makeVexaProfile cannot build the profile, its error text is attached to the failed
// expectation.
std::shared_ptr<EmulatedVexaDevice> model(const char* name, OrvaneDeviceVersionPair version,
                                          uint32_t location) {
    std::string error;
    auto profile = makeVexaProfile(name, version, location, &error);
    EXPECT_TRUE(profile.has_value()) << error;
    return std::make_shared<EmulatedVexaDevice>(*profile);
}

// Turns vendor/product pairs into an enumeration filter, keeping their order. An empty list yields
// an empty filter, which the tests expect to enumerate nothing. 0xFFFF in the product place serves
// as a wildcard for every product of that vendor.
TbUsbVidPidList filter(std::initializer_list<std::pair<uint16_t, uint16_t>> pairs) {
    TbUsbVidPidList list;
    for (auto [vid, pid] : pairs) {
        list.AddVidPid(vid, pid);
    }
    return list;
}

// "testbed": the Linux stack with the devices on a umockdev testbed; "bus": the in-process
// emulated bus installed as the stack.
class AccessLayerOnAdapter : public ::testing::TestWithParam<std::string> {
protected:
    // SetUp picks the stack from the parameter before anything is plugged. On the testbed the
    // Linux stack is installed and then the testbed is created; otherwise the emulated bus is
    // installed as the active stack. The three devices are then plugged in the same order on both
    // adapters.
    void SetUp() override {
        if (onTestbed()) {
            // A fatal failure here skips the test body, so no test runs against a testbed without
            // the umockdev preload.
            ASSERT_TRUE(UmockdevTestbed::preloadActive()) << "run under umockdev-wrapper";
            InstallUsbOs(nullptr); // the Linux stack
            testbed_ = std::make_unique<UmockdevTestbed>();
        } else {
            bus_ = EmulatedBus::install();
        }
        // Second generation high speed, first generation full speed with UAC1 and UAC2.
        delta2_ = model("VexaDelta2", {2, 3}, 0x01100000);
        alpha_ = model("VexaAlpha", {5, 4}, 0x02130000);
        delta_ = model("VexaDelta", {1, 4}, 0x01200000);
        for (const auto& d : {delta2_, alpha_, delta_}) {
            plug(d);
        }
    }
    // The testbed is destroyed first when there is one. The bus is uninstalled only when SetUp
    // installed it, which a non-null bus_ records.
    void TearDown() override {
        testbed_.reset();
        if (bus_) {
            EmulatedBus::uninstall();
        }
    }

    bool onTestbed() const { return GetParam() == "testbed"; }
    // The testbed takes the device itself, while the bus hands back a DeviceId. That id is kept in
    // busIds_ under the device's address so unplug can name it later.
    void plug(const std::shared_ptr<EmulatedVexaDevice>& device) {
        if (testbed_) {
            testbed_->plug(device);
        } else {
            busIds_[device.get()] = bus_->plug(device);
        }
    }
    void unplug(const std::shared_ptr<EmulatedVexaDevice>& device) {
        if (testbed_) {
            testbed_->unplug(*device);
        } else {
            // at() throws std::out_of_range for a device that was never plugged through plug().
            bus_->unplug(busIds_.at(device.get()));
        }
    }
    // Waits for departures the devices started themselves.
    void settle() {
        // Only the testbed is waited on; on the bus settle() does nothing.
        // InjectedFaultsBecomeStatuses still expects the departed device to be gone from the next
        // enumeration on both adapters.
        if (testbed_) {
            testbed_->settle();
        }
    }

    // Opens the enumerated device of `device`'s vendor and product.
    void open(UsbDevice& usb, const EmulatedVexaDevice& device) {
        // Filters on the exact vendor and product pair and opens index 0 with shared access, so it
        // assumes no other plugged device shares that pair. Its ASSERTs only end this helper,
        // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        UsbDeviceEnumerator e;
        ASSERT_EQ(e.Enumerate(filter({{device.profile().vendorId, device.profile().productId}})),
                  kIOReturnSuccess);
        ASSERT_EQ(usb.Open(e, 0, false), kIOReturnSuccess);
    }

    // At most one of testbed_ and bus_ is set, chosen in SetUp by the parameter. plug, unplug,
    // settle and TearDown branch on which one is non-null.
    std::unique_ptr<UmockdevTestbed> testbed_;
    std::shared_ptr<EmulatedBus> bus_;
    std::map<const EmulatedVexaDevice*, EmulatedBus::DeviceId> busIds_;
    std::shared_ptr<EmulatedVexaDevice> delta2_, alpha_, delta_;
};

// The name generator appends the parameter itself, so each test runs twice, once as .../testbed
// and once as .../bus.
INSTANTIATE_TEST_SUITE_P(Adapters, AccessLayerOnAdapter,
                         ::testing::Values(std::string("testbed"), std::string("bus")),
                         [](const auto& info) { return info.param; });

// The kernel's audio driver only exists on the Linux path.
class LinuxUsbStackOnTestbed : public AccessLayerOnAdapter {};
// This suite is instantiated with the testbed parameter only, so its tests always run on the Linux
// stack and may use testbed_ without a check.
INSTANTIATE_TEST_SUITE_P(Linux, LinuxUsbStackOnTestbed, ::testing::Values(std::string("testbed")),
                         [](const auto& info) { return info.param; });

// b is delta2's vendor and c is alpha's, and the cases rely on them being distinct. The expected
// counts show that delta shares vendor c: one device for B, two for C, and three for the whole
// family filter.
TEST_P(AccessLayerOnAdapter, EnumerationWithFiltersAndWildcards) {
    const uint16_t b = delta2_->profile().vendorId;
    const uint16_t c = alpha_->profile().vendorId;
    ASSERT_NE(b, c);
    struct Case {
        const char* what;
        TbUsbVidPidList list;
        uint32_t count;
    };
    const Case cases[] = {
        {"empty filter", filter({}), 0},
        {"every product of B", filter({{b, 0xFFFF}}), 1},
        {"every product of C", filter({{c, 0xFFFF}}), 2},
        {"one product", filter({{c, alpha_->profile().productId}}), 1},
        {"product of another vendor", filter({{b, alpha_->profile().productId}}), 0},
        {"overlapping entries count once", filter({{c, 0xFFFF}, {c, delta_->profile().productId}}),
         2},
        {"the family", filter({{0x35F0, 0xFFFF}, {b, 0xFFFF}, {c, 0xFFFF}}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UsbDeviceEnumerator e;
        ASSERT_EQ(e.Enumerate(c.list), kIOReturnSuccess);
        // Preset to 99 so that a GetDeviceCount which succeeds without writing its output still
        // fails the check.
        uint32_t count = 99;
        EXPECT_EQ(e.GetDeviceCount(count), kIOReturnSuccess);
        EXPECT_EQ(count, c.count);
        // One past the end gives nothing and leaves the walk where it starts.
        EXPECT_EQ(e.GetDevice(count), 0u);
        // A second count must match the first, showing that the out-of-range GetDevice did not
        // disturb the enumerator.
        uint32_t again = 99;
        EXPECT_EQ(e.GetDeviceCount(again), kIOReturnSuccess);
        EXPECT_EQ(again, c.count);
        UsbDevice usb;
        // Opening at index count, one past the last, fails and leaves the object closed. For the
        // empty filter that index is already 0.
        EXPECT_EQ(usb.Open(e, count, false), TSTATUS_FAILED);
        EXPECT_FALSE(usb.IsOpen());
    }
}

TEST_P(AccessLayerOnAdapter, OpenedDevicesReportWhatTheyAre) {
    for (const auto& device : {delta2_, alpha_, delta_}) {
        const auto& p = device->profile();
        SCOPED_TRACE(p.model);
        UsbDevice usb;
        ASSERT_NO_FATAL_FAILURE(open(usb, *device));
        uint16_t vid = 0, pid = 0, bcd = 0;
        EXPECT_EQ(usb.GetDeviceVendor(vid), kIOReturnSuccess);
        EXPECT_EQ(usb.GetDeviceProduct(pid), kIOReturnSuccess);
        EXPECT_EQ(usb.GetDeviceReleaseNumber(bcd), kIOReturnSuccess);
        EXPECT_EQ(vid, p.vendorId);
        EXPECT_EQ(pid, p.productId);
        EXPECT_EQ(bcd, p.bcdDevice);
        uint32_t location = 0;
        EXPECT_EQ(usb.GetLocationID(location), kIOReturnSuccess);
        EXPECT_EQ(location, p.locationId);
        uint8_t speed = 0;
        EXPECT_EQ(usb.GetDeviceSpeed(&speed), kIOReturnSuccess);
        // The layer reports 2 for high speed and 1 for full speed.
        EXPECT_EQ(speed, p.speed == UsbSpeed::High ? 2 : 1);

        uint8_t serialIndex = 0;
        ASSERT_EQ(usb.USBGetSerialNumberStringIndex(serialIndex), kIOReturnSuccess);
        char text[128] = {};
        // The string is read in language 0x0409, the only one the device lists below, and compared
        // with the profile's serial.
        EXPECT_EQ(usb.GetUsbStringDescriptorString(serialIndex, 0x0409, text, sizeof text),
                  kIOReturnSuccess);
        EXPECT_EQ(std::string(text), p.serial);
        uint16_t languages[8] = {};
        uint32_t count = 0;
        EXPECT_EQ(usb.GetLanguageIdList(languages, 8, count), kIOReturnSuccess);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(languages[0], 0x0409);

        const uint8_t* config = usb.GetCurrentConfigurationDescriptor();
        ASSERT_NE(config, nullptr);
        const auto expected = device->configurationDescriptor();
        // std::equal reads expected.size() bytes from the layer's pointer, so this also requires
        // the current descriptor to be at least that long.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), config));

        // The DFU run-time interface is the fifth; there is no sixth.
        const uint32_t service = usb.GetUsbInterface(VexaInterfaceLayout::kDfuRuntime);
        ASSERT_NE(service, 0u);
        UsbInterface dfu;
        ASSERT_EQ(dfu.Open(service, false), kIOReturnSuccess);
        uint8_t number = 0, cls = 0, sub = 0;
        EXPECT_EQ(dfu.GetInterfaceNumber(number), kIOReturnSuccess);
        EXPECT_EQ(dfu.GetInterfaceClass(cls), kIOReturnSuccess);
        EXPECT_EQ(dfu.GetInterfaceSubClass(sub), kIOReturnSuccess);
        EXPECT_EQ(number, VexaInterfaceLayout::kDfuRuntime);
        // Class 0xFE with subclass 1 is what marks the DFU run-time interface in these tests.
        EXPECT_EQ(cls, 0xFE);
        EXPECT_EQ(sub, 0x01);
        // kCount is one past the last interface number, so the lookup finds no service and returns
        // 0.
        EXPECT_EQ(usb.GetUsbInterface(VexaInterfaceLayout::kCount), 0u);
    }
}

// Each case is one framing of the same exchange: read the API version, write a message, read it
// back, then ask for a message the device lacks. Delta2 uses vendor requests; the other two use
// class requests, each with its own request codes and index.
TEST_P(AccessLayerOnAdapter, MessagesInEveryFraming) {
    struct Case {
        std::shared_ptr<EmulatedVexaDevice> device;
        bool vendor;
        uint8_t versionRequest, readRequest, writeRequest;
        uint16_t versionValue, index;
        uint8_t message;
        uint16_t size;
    };
    const Case cases[] = {
        {delta2_, true, 0x00, 0x01, 0x01, 0x0000, 0x0203, 1, 6},  // MK2 "/routing"
        {alpha_, false, 0x85, 0x85, 0x05, 0x000A, 0x3303, 0, 16}, // UAC1 "/config"
        {delta_, false, 0x03, 0x03, 0x03, 0x000A, 0x3303, 0, 34}, // UAC2 "/config"
    };
    for (const auto& c : cases) {
        const auto& p = c.device->profile();
        SCOPED_TRACE(p.model);
        UsbDevice usb;
        ASSERT_NO_FATAL_FAILURE(open(usb, *c.device));
        // The in and out lambdas pick the vendor or class form of the request from the case. Both
        // address the interface and allow 500 ms.
        auto in = [&](uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint32_t length, uint32_t& done) {
            return c.vendor ? usb.VendorRequestIn(UsbDevice::kInterface, request, value, index, 500,
                                                  data, length, &done)
                            : usb.ClassRequestIn(UsbDevice::kInterface, request, value, index, 500,
                                                 data, length, &done);
        };
        auto out = [&](uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                       uint32_t length, uint32_t& done) {
            return c.vendor ? usb.VendorRequestOut(UsbDevice::kInterface, request, value, index,
                                                   500, data, length, &done)
                            : usb.ClassRequestOut(UsbDevice::kInterface, request, value, index, 500,
                                                  data, length, &done);
        };
        uint8_t version[2] = {};
        uint32_t done = 0;
        // The vendor framing asks the vendor interface for the version. The class framings send it
        // to the case's index, the same one used for messages.
        const uint16_t versionIndex = c.vendor ? VexaInterfaceLayout::kVendor : c.index;
        ASSERT_EQ(in(c.versionRequest, c.versionValue, versionIndex, version, 2, done),
                  kIOReturnSuccess);
        EXPECT_EQ(done, 2u);
        EXPECT_EQ(version[0], p.apiVersion.major);
        EXPECT_EQ(version[1], p.apiVersion.minor);

        // A position-dependent pattern of 1, 8, 15, 22 and so on makes a shifted or partial write
        // visible. At the largest size, 34, the last byte is 7*33+1 = 232, so no byte wraps.
        std::vector<uint8_t> body(c.size);
        for (size_t i = 0; i < body.size(); ++i) {
            body[i] = uint8_t(7 * i + 1);
        }
        // The message number travels in wValue; messageImage then shows what the device stored for
        // it.
        ASSERT_EQ(out(c.writeRequest, c.message, c.index, body.data(), c.size, done),
                  kIOReturnSuccess);
        EXPECT_EQ(done, c.size);
        EXPECT_EQ(c.device->messageImage(c.message), body);
        std::vector<uint8_t> back(c.size);
        ASSERT_EQ(in(c.readRequest, c.message, c.index, back.data(), c.size, done),
                  kIOReturnSuccess);
        EXPECT_EQ(back, body);
        // A message the device lacks: the device stalls.
        EXPECT_EQ(in(c.readRequest, 0x66, c.index, back.data(), c.size, done), kIOUSBPipeStalled);
        EXPECT_EQ(done, 0u);

        // Standard request to the device, class request to the DFU interface.
        uint8_t status[6] = {0xFF, 0xFF};
        // Request 0 with type 0x80 must return two zero bytes, overwriting the 0xFF preset.
        EXPECT_EQ(usb.ClassOrVendorRequest(0x80, 0x00, 0, 0, 500, status, 2, &done),
                  kIOReturnSuccess);
        EXPECT_EQ(status[0] | status[1], 0);
        // Class request 0x03 to the DFU run-time interface returns six bytes, and the fifth of
        // them, status[4], carries the state checked below.
        EXPECT_EQ(usb.ClassRequestIn(UsbDevice::kInterface, 0x03, 0,
                                     VexaInterfaceLayout::kDfuRuntime, 500, status, 6, &done),
                  kIOReturnSuccess);
        EXPECT_EQ(status[4], 0); // appIDLE
    }
    for (const auto& d : {delta2_, alpha_, delta_}) {
        // On the testbed, none of the exchanges above may have detached a kernel driver from any
        // of the three devices.
        if (testbed_) {
            EXPECT_EQ(testbed_->counters(*d).kernelDriverDetaches, 0u) << d->profile().model;
        }
    }
}

// The rate bytes are little-endian 0x00017700 = 96000. They go out as class request 0x01 with
// wValue 0x0100, with the clock source id in the high byte of wIndex and interface 0 in the low
// byte. The write must fail, move no bytes, leave the device at 48000 and detach no kernel driver.
TEST_P(LinuxUsbStackOnTestbed, KernelAudioDriverKeepsTheClockSource) {
    UsbDevice usb;
    ASSERT_NO_FATAL_FAILURE(open(usb, *delta2_));
    uint8_t rate[4] = {0x00, 0x77, 0x01, 0x00};
    uint32_t done = 0;
    const uint16_t clock = uint16_t(delta2_->profile().clockSourceId << 8);
    EXPECT_NE(usb.ClassRequestOut(UsbDevice::kInterface, 0x01, 0x0100, clock, 500, rate, 4, &done),
              kIOReturnSuccess);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(delta2_->sampleRate(), 48000u);
    EXPECT_EQ(testbed_->counters(*delta2_).kernelDriverDetaches, 0u);
}

TEST_P(AccessLayerOnAdapter, DfuInterfacesAndTheirLocations) {
    DfuInterfaceEnumerator e;
    // Wildcard filters on vendors 0x35F1 and 0x35F2, which together match all three plugged
    // devices, as the count of 3 shows.
    const auto family = filter({{0x35F1, 0xFFFF}, {0x35F2, 0xFFFF}});
    ASSERT_EQ(e.EnumerateDfuInterfaces(family), kIOReturnSuccess);
    uint32_t count = 0;
    ASSERT_EQ(e.GetDeviceCount(count), kIOReturnSuccess);
    ASSERT_EQ(count, 3u);
    // A set, because the check ignores the order in which interfaces are listed.
    std::set<uint32_t> locations;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t location = 0;
        EXPECT_TRUE(e.GetUsbLocationId(i, location));
        locations.insert(location);
    }
    EXPECT_EQ(locations, (std::set<uint32_t>{0x01100000, 0x01200000, 0x02130000}));
    uint32_t location = 0;
    // Index count is one past the end, so the lookup reports false.
    EXPECT_FALSE(e.GetUsbLocationId(count, location));

    // Enumerating devices instead of interfaces on the same object again finds three.
    ASSERT_EQ(e.EnumerateDfuDevices(family), kIOReturnSuccess);
    ASSERT_EQ(e.GetDeviceCount(count), kIOReturnSuccess);
    EXPECT_EQ(count, 3u);
}

TEST_P(AccessLayerOnAdapter, InjectedFaultsBecomeStatuses) {
    UsbDevice usb;
    ASSERT_NO_FATAL_FAILURE(open(usb, *delta2_));
    uint8_t buffer[32] = {};
    uint32_t done = 0;
    // Reads 17 bytes with the same vendor request, value and index every time, so each fault below
    // is aimed at this one request.
    auto readStatus = [&](uint32_t timeoutMs = 500) {
        return usb.VendorRequestIn(UsbDevice::kInterface, 0x01, 0x0006, 0x0203, timeoutMs, buffer,
                                   17, &done);
    };
    // The pattern matches request type 0xC1, request 0x01 and value 0x0006 with any index, which
    // is exactly what readStatus sends. Each fault is used up by the one request after it: the
    // read following the timeout gets all 17 bytes.
    const RequestPattern status{0xC1, 0x01, 0x0006, std::nullopt};
    delta2_->faults().add({status, ControlFault::Kind::Stall});
    EXPECT_EQ(readStatus(), kIOUSBPipeStalled);
    delta2_->faults().add({status, ControlFault::Kind::ShortReply, 3});
    EXPECT_EQ(readStatus(), kIOReturnSuccess);
    EXPECT_EQ(done, 3u);
    delta2_->faults().add({status, ControlFault::Kind::Timeout});
    // A 50 ms timeout bounds the wait for the injected timeout; the next read, at the default 500
    // ms, is unaffected.
    EXPECT_EQ(readStatus(50), kIOUSBTransactionTimeout);
    EXPECT_EQ(readStatus(), kIOReturnSuccess);
    EXPECT_EQ(done, 17u);

    // A serial string cut to 5 bytes reads as its first character.
    uint8_t serialIndex = 0;
    ASSERT_EQ(usb.USBGetSerialNumberStringIndex(serialIndex), kIOReturnSuccess);
    // This matches the standard GET_DESCRIPTOR for the serial string, with descriptor type 3 in
    // the high byte of wValue. Five bytes are the two-byte header, one whole UTF-16 unit and half
    // of the next.
    delta2_->faults().add({{0x80, 0x06, uint16_t(0x0300 | serialIndex), std::nullopt},
                           ControlFault::Kind::ShortReply,
                           5});
    char text[128] = {};
    EXPECT_EQ(usb.GetUsbStringDescriptorString(serialIndex, 0x0409, text, sizeof text),
              kIOReturnSuccess);
    EXPECT_EQ(std::string(text), delta2_->profile().serial.substr(0, 1));

    // After an injected disconnect the open device answers kIOReturnNoDevice. Once settled, a
    // fresh enumeration of vendor 0x35F1 must find nothing.
    delta2_->faults().add({status, ControlFault::Kind::Disconnect});
    EXPECT_EQ(readStatus(), kIOReturnNoDevice);
    settle();
    UsbDeviceEnumerator e;
    ASSERT_EQ(e.Enumerate(filter({{0x35F1, 0xFFFF}})), kIOReturnSuccess);
    uint32_t count = 99;
    EXPECT_EQ(e.GetDeviceCount(count), kIOReturnSuccess);
    EXPECT_EQ(count, 0u);
}

TEST_P(AccessLayerOnAdapter, MonitorReportsArrivalAndRemoval) {
    // The monitor is created before the new device is plugged, so its arrival is among the events
    // it reports.
    auto os = ActiveUsbOs();
    auto monitor = os->CreateDeviceMonitor();
    ASSERT_NE(monitor, nullptr);
    auto zeta = model("VexaEpsilon2", {2, 1}, 0x03400000);
    plug(zeta);
    // Polls up to 50 times with a 100 ms wait each, and a false WaitForEvents ends the search. An
    // arrival must match both vendor and product of the new device; a removal only the vendor.
    auto waitFor = [&](RegistryEvent::Kind kind) -> std::optional<RegistryEvent> {
        for (int round = 0; round < 50; ++round) {
            std::vector<RegistryEvent> events;
            if (!monitor->WaitForEvents(events, 100)) {
                return std::nullopt;
            }
            for (auto& event : events) {
                if (event.kind == kind &&
                    event.entry.properties.uint16("idVendor") == zeta->profile().vendorId &&
                    (kind == RegistryEvent::Kind::Removed ||
                     event.entry.properties.uint16("idProduct") == zeta->profile().productId)) {
                    return event;
                }
            }
        }
        return std::nullopt;
    };
    auto arrived = waitFor(RegistryEvent::Kind::Arrived);
    ASSERT_TRUE(arrived.has_value());
    // The arrival carries the location the device was built with, 0x03400000.
    EXPECT_EQ(arrived->entry.properties.uint32("locationID"), 0x03400000u);
    const auto listed = os->ListDevices();
    // The arrived entry's key must also appear in the stack's own device list.
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const RegistryEntry& e) { return e.key == arrived->entry.key; }));

    unplug(zeta);
    std::optional<RegistryEvent> removed;
    // Removals are matched by the registry key of the arrival, so only this device's departure
    // counts. Here a failed WaitForEvents is fatal.
    for (int round = 0; round < 50 && !removed; ++round) {
        std::vector<RegistryEvent> events;
        ASSERT_TRUE(monitor->WaitForEvents(events, 100));
        for (auto& event : events) {
            if (event.kind == RegistryEvent::Kind::Removed &&
                event.entry.key == arrived->entry.key) {
                removed = event;
            }
        }
    }
    EXPECT_TRUE(removed.has_value());
    monitor->Stop();
}

} // namespace
} // namespace ORV::Emulation
