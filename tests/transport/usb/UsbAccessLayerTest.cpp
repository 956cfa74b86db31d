// The USB access layer (enumerators, UsbDevice, UsbInterface) walked against small
// emulated devices on the in-process bus. Every test ends with no registry handle left
// retained: the layer releases what it takes on every path.
#include "TestUsbDevice.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/DfuInterfaceEnumerator.h"
#include "transport/usb/MatchingDictionary.h"
#include "transport/usb/UsbDevice.h"
#include "transport/usb/UsbDeviceEnumerator.h"
#include "transport/usb/UsbInterface.h"
#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/UsbRegistryOs.h"
#include "transport/usb/emulation/EmulatedUsbOs.h"

#include <VexaAPI/EmulatedBus.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Pellix;
using namespace Pellix::IOReturn;
using namespace UsbTest;
using ORV::Emulation::EmulatedBus;

// Builds a filter like the adapters' helper, but from TbUsbVidPid entries, keeping order and
// duplicates. 0xFFFF as a product acts as a wildcard, while 0xFFFF as a vendor does not, as
// CountsDevicesThatTheFilterAccepts checks.
TbUsbVidPidList Filter(std::initializer_list<TbUsbVidPid> entries) {
    TbUsbVidPidList list;
    for (auto e : entries) {
        list.AddVidPid(e.vid, e.pid);
    }
    return list;
}

class UsbAccessLayerTest : public ::testing::Test {
protected:
    // Installs a fresh emulated bus for each test and takes the stack it made active. The cast
    // must yield a UsbRegistryOs because TearDown's handle count comes from it.
    void SetUp() override {
        bus = EmulatedBus::install();
        os = std::dynamic_pointer_cast<UsbRegistryOs>(ActiveUsbOs());
        ASSERT_NE(os, nullptr);
    }
    void TearDown() override {
        // Every test must leave zero live registry objects on the stack os points to, so any
        // service or iterator a test takes by hand must be released before it returns.
        // ObjectsKeepTheStackTheyOpenedOn repoints os, so there the newer stack is the one
        // checked.
        EXPECT_EQ(os->LiveObjectCount(), 0u) << "registry handles left retained";
        EmulatedBus::uninstall();
    }

    // Plugs a TestUsbDevice built from the layout and records its bus id, so ids.back() names the
    // device plugged last. Devices plugged straight through bus->plug are not recorded.
    std::shared_ptr<TestUsbDevice> Plug(DeviceLayout layout = {},
                                        const EmulatedBus::PlugOptions& options = {}) {
        auto device = std::make_shared<TestUsbDevice>(std::move(layout));
        ids.push_back(bus->plug(device, options));
        return device;
    }

    // Opens the only device of vendor 0x1234 on `device`.
    void OpenFirst(UsbDevice& device, bool exclusive = false) {
        // Enumerates every product of vendor 0x1234 and opens index 0, the first such device in
        // bus order.
        UsbDeviceEnumerator enumerator;
        ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
        ASSERT_EQ(device.Open(enumerator, 0, exclusive), TSTATUS_SUCCESS);
    }

    std::shared_ptr<EmulatedBus> bus;
    std::shared_ptr<UsbRegistryOs> os;
    // Bus ids in plug order, used for per-device bus controls such as underrun reporting and
    // forced disconnects.
    std::vector<EmulatedBus::DeviceId> ids;
};

// --- Enumeration -------------------------------------------------------------------------

TEST_F(UsbAccessLayerTest, CountsDevicesThatTheFilterAccepts) {
    // Vendor 0x1234 has products 1 and 2 and vendor 0x5678 has product 1, so a wildcard product on
    // 0x1234 matches two devices and an exact pair matches one.
    Plug(Layout(0x1234, 0x0001));
    Plug(Layout(0x1234, 0x0002));
    Plug(Layout(0x5678, 0x0001));
    struct Case {
        const char* name;
        TbUsbVidPidList filter;
        uint32_t count;
    };
    // Duplicate or overlapping entries still count each device once: the wildcard plus the exact
    // pair for product 1 gives 2, not 3. A 0xFFFF vendor is taken literally and matches nothing.
    const Case cases[] = {
        {"empty list enumerates nothing", Filter({}), 0},
        {"wildcard product", Filter({{0x1234, 0xFFFF}}), 2},
        {"exact pair", Filter({{0x1234, 0x0002}}), 1},
        {"two vendors", Filter({{0x5678, 0xFFFF}, {0x1234, 0x0001}}), 2},
        {"duplicate entries count a device once", Filter({{0x1234, 1}, {0x1234, 1}}), 1},
        {"overlapping wildcard and pair", Filter({{0x1234, 1}, {0x1234, 0xFFFF}}), 2},
        {"unknown vendor", Filter({{0x9999, 0xFFFF}}), 0},
        {"wildcard vendor is no wildcard", Filter({{0xFFFF, 0x0001}}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbDeviceEnumerator enumerator;
        ASSERT_EQ(enumerator.Enumerate(c.filter), TSTATUS_SUCCESS);
        // 99 is a sentinel, so a count that is never written shows up as a mismatch.
        uint32_t count = 99;
        EXPECT_EQ(enumerator.GetDeviceCount(count), TSTATUS_SUCCESS);
        EXPECT_EQ(count, c.count);
    }
}

TEST_F(UsbAccessLayerTest, DevicesComeInBusOrderAndIndexPastTheEndResetsTheWalk) {
    Plug(Layout(0x1234, 0x0001));
    Plug(Layout(0x5678, 0x0009)); // not accepted: must not shift the indexes
    Plug(Layout(0x1234, 0x0002));
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);

    for (uint32_t index : {1u, 0u, 1u}) { // any order: every query restarts
        auto properties = enumerator.GetProperties(index);
        ASSERT_TRUE(properties);
        // Products 1 and 2 sit at indexes 0 and 1 because the 0x5678 device between them is
        // skipped, so idProduct is index + 1.
        EXPECT_EQ(properties->uint16("idProduct"), index + 1);
    }
    // Index 2, one past the end, and a far index both give no service and no properties.
    EXPECT_EQ(enumerator.GetDevice(2), 0u);
    EXPECT_EQ(enumerator.GetDevice(1000), 0u);
    EXPECT_FALSE(enumerator.GetProperties(2));
    uint32_t count = 0;
    EXPECT_EQ(enumerator.GetDeviceCount(count), TSTATUS_SUCCESS);
    EXPECT_EQ(count, 2u);

    // GetDevice hands out a retained service. Releasing it through the enumerator's stack keeps
    // TearDown's live count at zero.
    IoObject service = enumerator.GetDevice(1);
    ASSERT_NE(service, 0u);
    EXPECT_EQ(enumerator.Os()->Release(service), TSTATUS_SUCCESS);
}

TEST_F(UsbAccessLayerTest, QueriesBeforeAnEnumerationFailAndAFailedEnumerationKeepsTheOldOne) {
    Plug();
    UsbDeviceEnumerator enumerator;
    uint32_t count = 7;
    // Before any enumeration the count call fails and still zeroes its output, here from 7.
    EXPECT_EQ(enumerator.GetDeviceCount(count), TSTATUS_FAILED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(enumerator.GetDevice(0), 0u);
    EXPECT_FALSE(enumerator.GetProperties(0));

    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    // A null or empty class name fails without discarding the snapshot taken just before, which
    // still counts one device.
    EXPECT_EQ(enumerator.EnumerateDevices(nullptr), TSTATUS_FAILED);
    EXPECT_EQ(enumerator.EnumerateDevices(""), TSTATUS_FAILED);
    EXPECT_EQ(enumerator.GetDeviceCount(count), TSTATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
}

TEST_F(UsbAccessLayerTest, SnapshotStaysUntilTheNextEnumeration) {
    Plug(Layout(0x1234, 1));
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    // A device plugged after Enumerate stays invisible until the next Enumerate rebuilds the
    // snapshot.
    Plug(Layout(0x1234, 2));
    uint32_t count = 0;
    enumerator.GetDeviceCount(count);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    enumerator.GetDeviceCount(count);
    EXPECT_EQ(count, 2u);
}

TEST_F(UsbAccessLayerTest, DeviceWithoutAReadableIdentityIsNotCounted) {
    auto broken = std::make_shared<TestUsbDevice>(Layout(0x1234, 1));
    // Only four bytes of the device descriptor remain, so the vendor and product fields are absent
    // and the device is left out of the count.
    broken->setDeviceDescriptor({18, 1, 0x00, 0x02}); // cut short: no vendor or product
    bus->plug(broken);
    Plug(Layout(0x1234, 2));
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    uint32_t count = 0;
    enumerator.GetDeviceCount(count);
    EXPECT_EQ(count, 1u);
}

TEST_F(UsbAccessLayerTest, DfuEnumeratorFindsDfuInterfacesAndLocations) {
    auto withDfu = Layout(0x1234, 1);
    withDfu.location = 0x02130000;
    // withDfu has a DFU-class interface at number 2 (class 0xFE, subclass 1) behind two others.
    // The checks below read the first, third and fourth fields back as interface number, class and
    // subclass.
    withDfu.interfaces = {{0, 0, 1, 1, 0x20}, {1, 0, 0xFF, 0, 0}, {2, 0, 0xFE, 1, 1}};
    Plug(withDfu);
    auto dfuMode = Layout(0x1234, 2);
    dfuMode.location = 0x01400000;
    // dfuMode's only interface is of DFU class. noDfu has class 0xFE with subclass 2, which the
    // enumerator skips.
    dfuMode.interfaces = {{0, 0, 0xFE, 1, 2}};
    Plug(dfuMode);
    auto noDfu = Layout(0x1234, 3);
    noDfu.interfaces = {{0, 0, 0xFE, 2, 0}}; // class 0xFE but not DFU
    Plug(noDfu);

    DfuInterfaceEnumerator enumerator;
    ASSERT_EQ(enumerator.EnumerateDfuInterfaces(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(enumerator.GetDeviceCount(count), TSTATUS_SUCCESS);
    // The two interfaces are listed in plug order: withDfu's location first, then dfuMode's.
    EXPECT_EQ(count, 2u);
    uint32_t location = 0;
    ASSERT_TRUE(enumerator.GetUsbLocationId(0, location));
    EXPECT_EQ(location, 0x02130000u);
    ASSERT_TRUE(enumerator.GetUsbLocationId(1, location));
    EXPECT_EQ(location, 0x01400000u);
    // A failed lookup past the end leaves its output untouched, so the preset 42 survives.
    location = 42;
    EXPECT_FALSE(enumerator.GetUsbLocationId(2, location));
    EXPECT_EQ(location, 42u);

    // The interface itself opens, and knows its device.
    UsbInterface interface;
    // Index 0 is withDfu's interface 2, opened exclusively.
    ASSERT_EQ(interface.Open(enumerator, 0, true), TSTATUS_SUCCESS);
    uint8_t number = 0, cls = 0, sub = 0;
    EXPECT_EQ(interface.GetInterfaceNumber(number), TSTATUS_SUCCESS);
    EXPECT_EQ(interface.GetInterfaceClass(cls), TSTATUS_SUCCESS);
    EXPECT_EQ(interface.GetInterfaceSubClass(sub), TSTATUS_SUCCESS);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(cls, 0xFE);
    EXPECT_EQ(sub, 1);
    // GetDevice returns the interface's parent device service, here product 1.
    IoObject deviceService = interface.GetDevice();
    ASSERT_NE(deviceService, 0u);
    UsbDevice device;
    ASSERT_EQ(device.Open(deviceService, false), TSTATUS_SUCCESS); // takes the reference
    uint16_t product = 0;
    EXPECT_EQ(device.GetDeviceProduct(product), TSTATUS_SUCCESS);
    EXPECT_EQ(product, 1);

    DfuInterfaceEnumerator devices;
    // Enumerating by DFU device with the exact pair for product 2 finds only dfuMode.
    ASSERT_EQ(devices.EnumerateDfuDevices(Filter({{0x1234, 2}})), TSTATUS_SUCCESS);
    ASSERT_EQ(devices.GetDeviceCount(count), TSTATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
}

// --- Opening -----------------------------------------------------------------------------

TEST_F(UsbAccessLayerTest, OpenPastTheEndFailsAndChangesNothing) {
    Plug();
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    UsbDevice device;
    // On a closed object a failed open leaves it closed. On an open object it keeps the device
    // already open, as the vendor read after it shows.
    EXPECT_EQ(device.Open(enumerator, 1, false), TSTATUS_FAILED);
    EXPECT_FALSE(device.IsOpen());
    ASSERT_EQ(device.Open(enumerator, 0, false), TSTATUS_SUCCESS);
    EXPECT_EQ(device.Open(enumerator, 1, false), TSTATUS_FAILED);
    EXPECT_TRUE(device.IsOpen()); // still the device opened before
    uint16_t vendor = 0;
    EXPECT_EQ(device.GetDeviceVendor(vendor), TSTATUS_SUCCESS);
    EXPECT_EQ(vendor, 0x1234);

    UsbInterface interface;
    EXPECT_EQ(interface.Open(enumerator, 1, false), TSTATUS_FAILED);
    EXPECT_FALSE(interface.IsOpen());
}

TEST_F(UsbAccessLayerTest, ExclusiveOpenIsExclusiveUntilClosed) {
    Plug();
    UsbDevice first, second;
    OpenFirst(first, true);
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    // While first holds exclusive access, another exclusive open is refused with
    // kIOReturnExclusiveAccess and leaves second closed.
    EXPECT_EQ(second.Open(enumerator, 0, true), kIOReturnExclusiveAccess);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(second.Open(enumerator, 0, false), TSTATUS_SUCCESS); // shared access still works
    first.Close();
    // Once first closes, second, already open with shared access, can reopen the same device
    // exclusively.
    EXPECT_EQ(second.Open(enumerator, 0, true), TSTATUS_SUCCESS);
}

TEST_F(UsbAccessLayerTest, OpeningAServiceOfAnotherKindFails) {
    auto layout = Layout(0x1234, 1);
    layout.interfaces = {{0, 0, 0xFE, 1, 1}};
    Plug(layout);
    DfuInterfaceEnumerator interfaces;
    ASSERT_EQ(interfaces.EnumerateDfuInterfaces(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    UsbDevice device;
    // All three are rejected with kIOReturnBadArgument: a DFU interface service given to
    // UsbDevice, a device service given to UsbInterface, and service 0.
    EXPECT_EQ(device.Open(interfaces, 0, false), kIOReturnBadArgument);
    EXPECT_FALSE(device.IsOpen());
    UsbDeviceEnumerator devices;
    ASSERT_EQ(devices.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    UsbInterface interface;
    EXPECT_EQ(interface.Open(devices, 0, false), kIOReturnBadArgument);
    EXPECT_EQ(device.Open(0, false), kIOReturnBadArgument);
}

TEST_F(UsbAccessLayerTest, ClosedObjectsAnswerNotOpened) {
    UsbDevice device;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0, transferred = 5;
    char text[8] = "x";
    uint16_t languages[4];
    uint8_t buffer[4];
    EXPECT_EQ(device.ClassOrVendorRequest(0xC1, 1, 0, 0, 100, buffer, 4, &transferred),
              TSTATUS_NOT_OPENED);
    // transferred is zeroed from 5 even though no transfer was attempted.
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(device.VendorRequestOut(1, 1, 0, 0, 100, buffer, 4, nullptr), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetUsbStringDescriptorString(1, 0x0409, text, sizeof text),
              TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetLanguageIdList(languages, 4, u32), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetCurrentConfigurationDescriptor(), nullptr);
    EXPECT_EQ(device.GetConfigurationDescriptorPtr(0), nullptr);
    EXPECT_EQ(device.SetConfiguration(1), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetNumberOfConfigurations(u8), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetDeviceSpeed(&u8), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetDeviceVendor(u16), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetDeviceProduct(u16), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetDeviceReleaseNumber(u16), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetLocationID(u32), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.USBGetManufacturerStringIndex(u8), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.USBGetProductStringIndex(u8), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.USBGetSerialNumberStringIndex(u8), TSTATUS_NOT_OPENED);
    EXPECT_EQ(device.GetUsbInterface(0), 0u);
    // Closing an object that was never opened still succeeds.
    EXPECT_EQ(device.Close(), TSTATUS_SUCCESS);

    UsbInterface interface;
    EXPECT_EQ(interface.GetDevice(), 0u);
    EXPECT_EQ(interface.SetAlternateInterface(1), TSTATUS_NOT_OPENED);
    EXPECT_EQ(interface.GetInterfaceNumber(u8), TSTATUS_NOT_OPENED);
    EXPECT_EQ(interface.GetInterfaceClass(u8), TSTATUS_NOT_OPENED);
    EXPECT_EQ(interface.GetInterfaceSubClass(u8), TSTATUS_NOT_OPENED);
}

TEST_F(UsbAccessLayerTest, IdentityAndDescriptorsCostNoDeviceTraffic) {
    auto layout = Layout(0x1234, 0x0042);
    layout.bcdDevice = 0x0207;
    layout.speed = UsbSpeed::Full;
    layout.location = 0x14320000;
    Plug(layout);
    // Counters are reset after plugging so that only the test's own work is counted. Every
    // identity, string-index and descriptor query below must cost one open and no control
    // transfers.
    bus->resetCounters();

    UsbDevice device;
    OpenFirst(device);
    uint16_t vendor = 0, product = 0, release = 0;
    uint8_t speed = 9, configurations = 0, iManufacturer = 0, iProduct = 0, iSerial = 0;
    uint32_t location = 0;
    EXPECT_EQ(device.GetDeviceVendor(vendor), TSTATUS_SUCCESS);
    EXPECT_EQ(device.GetDeviceProduct(product), TSTATUS_SUCCESS);
    EXPECT_EQ(device.GetDeviceReleaseNumber(release), TSTATUS_SUCCESS);
    EXPECT_EQ(device.GetDeviceSpeed(&speed), TSTATUS_SUCCESS);
    EXPECT_EQ(device.GetNumberOfConfigurations(configurations), TSTATUS_SUCCESS);
    EXPECT_EQ(device.GetLocationID(location), TSTATUS_SUCCESS);
    EXPECT_EQ(device.USBGetManufacturerStringIndex(iManufacturer), TSTATUS_SUCCESS);
    EXPECT_EQ(device.USBGetProductStringIndex(iProduct), TSTATUS_SUCCESS);
    EXPECT_EQ(device.USBGetSerialNumberStringIndex(iSerial), TSTATUS_SUCCESS);
    EXPECT_NE(device.GetCurrentConfigurationDescriptor(), nullptr);
    EXPECT_EQ(device.GetDeviceSpeed(nullptr), TSTATUS_INVALID_PARAMETER);

    EXPECT_EQ(vendor, 0x1234);
    EXPECT_EQ(product, 0x0042);
    EXPECT_EQ(release, 0x0207);
    // Full speed reads back as 1, matching the 1/2 mapping for full/high speed.
    EXPECT_EQ(speed, 1); // full speed
    EXPECT_EQ(configurations, 1);
    EXPECT_EQ(location, 0x14320000u);
    EXPECT_EQ(iManufacturer, 1);
    EXPECT_EQ(iProduct, 2);
    EXPECT_EQ(iSerial, 3);
    EXPECT_EQ(bus->counters().controlTransfers, 0u);
    EXPECT_EQ(bus->counters().opens, 1u);
}

// --- Strings and languages ---------------------------------------------------------------

TEST_F(UsbAccessLayerTest, StringsAreNarrowedAndCutAt127Characters) {
    auto device = Plug();
    UsbDevice usb;
    OpenFirst(usb);
    struct Case {
        std::u16string text;
        uint32_t outSize;
        std::string expected;
    };
    // Strings are cut at 127 characters whatever the buffer size. When the buffer is smaller they
    // are cut to outSize - 1 characters plus a terminator: outSize 4 gives "Ser" and outSize 1
    // gives only the terminator.
    const std::string long127(127, 'a');
    // Each UTF-16 unit is narrowed to its low byte: U+0141 gives 0x41, U+00E9 gives 0xE9 and
    // U+4E2D gives 0x2D.
    const Case cases[] = {
        {u"", 128, ""},
        {u"A", 128, "A"},
        {u"SN-0001", 128, "SN-0001"},
        {std::u16string(127, u'a'), 128, long127},
        {std::u16string(128, u'a'), 128, long127},
        {std::u16string(200, u'a'), 1024, long127}, // a bigger buffer changes nothing
        {u"Serial", 4, "Ser"},
        {u"Serial", 1, ""},
        {u"\u0141\u00e9\u4e2dx", 128,
         "\x41\xe9\x2d"
         "x"}, // low bytes, no transcoding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.size());
        // String index 5 is replaced on the device for each case.
        device->setString(5, c.text);
        // One guard byte of '#' past outSize catches writes beyond the size passed in.
        std::vector<char> out(c.outSize + 1, '#');
        ASSERT_EQ(usb.GetUsbStringDescriptorString(5, 0x0409, out.data(), c.outSize),
                  TSTATUS_SUCCESS);
        EXPECT_EQ(std::string(out.data()), c.expected);
        EXPECT_EQ(out[c.outSize], '#'); // nothing written past outSize
    }
    char out[8];
    EXPECT_EQ(usb.GetUsbStringDescriptorString(5, 0x0409, nullptr, 8), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(usb.GetUsbStringDescriptorString(5, 0x0409, out, 0), TSTATUS_INVALID_PARAMETER);
    // Index 9 has no string on this device, so the request stalls.
    EXPECT_EQ(usb.GetUsbStringDescriptorString(9, 0x0409, out, 8), kIOUSBPipeStalled);
}

TEST_F(UsbAccessLayerTest, StringRequestIsTheStandardOneWithTheCallersLanguage) {
    auto device = Plug();
    UsbDevice usb;
    OpenFirst(usb);
    char out[128];
    // Index 3 holds the serial "SN-0001", and language 0x0407 is passed through unchanged as
    // wIndex.
    ASSERT_EQ(usb.GetUsbStringDescriptorString(3, 0x0407, out, sizeof out), TSTATUS_SUCCESS);
    EXPECT_STREQ(out, "SN-0001");
    auto requests = device->requests();
    ASSERT_FALSE(requests.empty());
    const auto& r = requests.back();
    // The request is GET_DESCRIPTOR (type 0x80, request 6), with string type 3 and index 3 packed
    // as wValue 0x0303, asking for 256 bytes.
    EXPECT_EQ(r.bmRequestType, 0x80);
    EXPECT_EQ(r.bRequest, 6);
    EXPECT_EQ(r.wValue, 0x0303);
    EXPECT_EQ(r.wIndex, 0x0407);
    EXPECT_EQ(r.wLength, 256);
}

TEST_F(UsbAccessLayerTest, RawStringRepliesOfAnyLength) {
    auto device = Plug();
    UsbDevice usb;
    OpenFirst(usb);
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        TSTATUS status;
        std::string text;
    };
    // The bus cuts the 300-byte reply to the 256 requested. After the 2-byte header that leaves
    // (256 - 2) / 2 = 127 units, each a 'z' with a zero high byte from the loop below, so the text
    // is 127 'z'.
    std::vector<uint8_t> oversized(300, 'z'); // more than wLength: the bus cuts it to 256
    oversized[0] = 0xFF;
    oversized[1] = 3;
    for (size_t i = 3; i < oversized.size(); i += 2) {
        oversized[i] = 0;
    }
    // Replies of fewer than two bytes fail. Otherwise the bytes actually received decide the
    // length, not bLength: a 5-byte reply yields one whole unit, "A", and a reply claiming 60
    // bytes but carrying 6 yields "OK".
    const Case cases[] = {
        {"nothing", {}, TSTATUS_FAILED, ""},
        {"one byte", {2}, TSTATUS_FAILED, ""},
        {"header only", {2, 3}, TSTATUS_SUCCESS, ""},
        {"odd length", {5, 3, 'A', 0, 'B'}, TSTATUS_SUCCESS, "A"},
        {"bLength lies", {60, 3, 'O', 0, 'K', 0}, TSTATUS_SUCCESS, "OK"},
        {"past wLength", oversized, TSTATUS_SUCCESS, std::string(127, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only string index 7 (wValue 0x0307) gets the case's reply.
        device->setDescriptorHandler([&](const SetupPacket& setup) -> std::optional<ControlReply> {
            if (setup.wValue == 0x0307) {
                return ControlReply{ControlOutcome::Ack, c.reply};
            }
            return std::nullopt;
        });
        char out[128];
        EXPECT_EQ(usb.GetUsbStringDescriptorString(7, 0x0409, out, sizeof out), c.status);
        if (c.status == TSTATUS_SUCCESS) {
            EXPECT_EQ(std::string(out), c.text);
        }
    }
}

TEST_F(UsbAccessLayerTest, UnderrunStillDeliversTheStringButFailsOtherRequests) {
    auto device = Plug();
    device->setHandler([](const SetupPacket&, std::span<const uint8_t>) {
        return ControlReply{ControlOutcome::Ack, {1, 2}};
    });
    // The handler gives every request it sees the same 2-byte reply, and the bus now reports short
    // replies as underruns. The product string and language list still arrive, while the vendor
    // read fails.
    bus->setUnderrunOnShortReplies(ids.back(), true);
    UsbDevice usb;
    OpenFirst(usb);
    char out[128];
    EXPECT_EQ(usb.GetUsbStringDescriptorString(2, 0x0409, out, sizeof out), TSTATUS_SUCCESS);
    // String index 2 is the product string, which still reads in full.
    EXPECT_STREQ(out, "Gadget");
    uint16_t languages[4];
    uint32_t count = 0;
    EXPECT_EQ(usb.GetLanguageIdList(languages, 4, count), TSTATUS_SUCCESS);
    EXPECT_EQ(count, 1u);

    uint8_t buffer[8];
    uint32_t transferred = 99;
    // The 8-byte vendor read gets only 2 bytes and returns kIOReturnUnderrun, with transferred
    // zeroed from 99.
    EXPECT_EQ(usb.VendorRequestIn(1, 1, 0, 0, 500, buffer, sizeof buffer, &transferred),
              kIOReturnUnderrun);
    EXPECT_EQ(transferred, 0u);
}

TEST_F(UsbAccessLayerTest, LanguageLists) {
    auto device = Plug();
    UsbDevice usb;
    OpenFirst(usb);
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        uint32_t maxCount;
        TSTATUS status;
        std::vector<uint16_t> ids;
    };
    // Each case answers string descriptor 0 (wValue 0x0300, wIndex 0) with little-endian ids after
    // the 2-byte header. The count is capped by maxCount and a trailing odd byte is dropped. A
    // reply with no whole id fails with count 0.
    const Case cases[] = {
        {"one", {4, 3, 0x09, 0x04}, 8, TSTATUS_SUCCESS, {0x0409}},
        {"three",
         {8, 3, 0x09, 0x04, 0x07, 0x04, 0x0C, 0x04},
         8,
         TSTATUS_SUCCESS,
         {0x0409, 0x0407, 0x040C}},
        {"capped by maxCount",
         {8, 3, 0x09, 0x04, 0x07, 0x04, 0x0C, 0x04},
         2,
         TSTATUS_SUCCESS,
         {0x0409, 0x0407}},
        {"odd length drops the half id", {5, 3, 0x09, 0x04, 0x07}, 8, TSTATUS_SUCCESS, {0x0409}},
        {"two bytes", {2, 3}, 8, TSTATUS_FAILED, {}},
        {"three bytes", {3, 3, 0x09}, 8, TSTATUS_FAILED, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->setDescriptorHandler([&](const SetupPacket& setup) -> std::optional<ControlReply> {
            if (setup.wValue == 0x0300 && setup.wIndex == 0) {
                return ControlReply{ControlOutcome::Ack, c.reply};
            }
            return std::nullopt;
        });
        // One 0xEEEE guard entry past maxCount catches writes beyond it.
        std::vector<uint16_t> out(c.maxCount + 1, 0xEEEE);
        // count is preset to 77 and must end as the number of ids, which is 0 on failure.
        uint32_t count = 77;
        EXPECT_EQ(usb.GetLanguageIdList(out.data(), c.maxCount, count), c.status);
        EXPECT_EQ(count, c.ids.size());
        EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + count), c.ids);
        EXPECT_EQ(out[c.maxCount], 0xEEEE);
    }
    device->setDescriptorHandler(nullptr);
    uint32_t count = 0;
    EXPECT_EQ(usb.GetLanguageIdList(nullptr, 0, count), TSTATUS_SUCCESS); // the device's own list
    EXPECT_EQ(count, 0u);
    // With no buffer, a maxCount of 0 succeeds with count 0, while a nonzero maxCount is rejected.
    EXPECT_EQ(usb.GetLanguageIdList(nullptr, 4, count), TSTATUS_INVALID_PARAMETER);
}

// --- Configuration and interfaces --------------------------------------------------------

TEST_F(UsbAccessLayerTest, CurrentConfigurationDescriptorFollowsSetConfiguration) {
    auto layout = Layout(0x1234, 1);
    layout.configurationValue = 3;
    // Interface 1 has alternate settings 0 and 1, but only setting 0 appears in the interface
    // lookup at the end.
    layout.interfaces = {{0, 0, 1, 1, 0x20}, {1, 0, 0xFF, 0xF0, 0}, {1, 1, 0xFF, 0xF0, 0}};
    // Without the kernel's audio driver, which would refuse any SET_CONFIGURATION.
    EmulatedBus::PlugOptions noAudioDriver;
    noAudioDriver.audioDriver = false;
    auto device = Plug(layout, noAudioDriver);
    UsbDevice usb;
    OpenFirst(usb);
    const uint8_t* current = usb.GetCurrentConfigurationDescriptor();
    ASSERT_NE(current, nullptr);
    // Byte 1 is the configuration descriptor type, 2, and byte 5 the configuration value, 3. Bytes
    // 2 and 3 hold the little-endian total length.
    EXPECT_EQ(current[1], 2);
    EXPECT_EQ(current[5], 3);
    const auto expected = BuildConfiguration(layout);
    ASSERT_EQ(current[2] | current[3] << 8, int(expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(current, current + expected.size()), expected);
    // Index 0 returns the same buffer as the current configuration, and index 1 returns null.
    EXPECT_EQ(usb.GetConfigurationDescriptorPtr(0), current);
    EXPECT_EQ(usb.GetConfigurationDescriptorPtr(1), nullptr);

    const size_t before = device->requests().size();
    EXPECT_EQ(usb.SetConfiguration(3), TSTATUS_SUCCESS); // active already: nothing sent
    EXPECT_EQ(device->requests().size(), before);
    // Value 0 unconfigures the device, leaving no current descriptor and no interfaces. 7 is not
    // one of the device's configurations and is refused.
    EXPECT_EQ(usb.SetConfiguration(0), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.GetCurrentConfigurationDescriptor(), nullptr);
    EXPECT_EQ(usb.GetUsbInterface(0), 0u); // unconfigured: no interfaces
    EXPECT_EQ(usb.SetConfiguration(7), kIOReturnBadArgument);
    // Reconfiguring restores the same descriptor pointer, and the last request seen is
    // SET_CONFIGURATION (request 9) with value 3.
    EXPECT_EQ(usb.SetConfiguration(3), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.GetCurrentConfigurationDescriptor(), current);
    auto requests = device->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().bRequest, 9);
    EXPECT_EQ(requests.back().wValue, 3);

    // Interface lookup: one entry per interface (alternate setting 0), in order.
    std::vector<uint8_t> numbers;
    // Walks the indexes until the first 0. Each service is retained, so it is released here to
    // keep TearDown's count at zero.
    for (uint32_t i = 0;; ++i) {
        IoObject service = usb.GetUsbInterface(i);
        if (service == 0) {
            break;
        }
        UsbInterface interface;
        EXPECT_EQ(interface.Open(service, false), TSTATUS_SUCCESS);
        uint8_t number = 0;
        interface.GetInterfaceNumber(number);
        numbers.push_back(number);
        usb.Os()->Release(service);
    }
    EXPECT_EQ(numbers, (std::vector<uint8_t>{0, 1}));
}

TEST_F(UsbAccessLayerTest, DescriptorsThatLieAboutTheirLengthAreCutToWhatExists) {
    auto device = std::make_shared<TestUsbDevice>();
    auto configuration = BuildConfiguration(device->layout());
    // wTotalLength becomes 0x01F4 = 500, more than the descriptor holds, and the layer reports the
    // length of the bytes that actually exist.
    configuration[2] = 0xF4; // claims 500 bytes
    configuration[3] = 0x01;
    device->setConfigurationDescriptor(configuration);
    bus->plug(device);
    UsbDevice usb;
    OpenFirst(usb);
    const uint8_t* current = usb.GetCurrentConfigurationDescriptor();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(size_t(current[2] | current[3] << 8), configuration.size());
}

TEST_F(UsbAccessLayerTest, AlternateSettingsAndInterfaceExclusivity) {
    auto layout = Layout(0x1234, 1);
    // Two alternate settings of the same DFU-class interface 0, so SetAlternateInterface(1) is
    // valid and 2 is not.
    layout.interfaces = {{0, 0, 0xFE, 1, 1}, {0, 1, 0xFE, 1, 1}};
    auto device = Plug(layout);
    DfuInterfaceEnumerator enumerator;
    ASSERT_EQ(enumerator.EnumerateDfuInterfaces(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    UsbInterface first, second;
    ASSERT_EQ(first.Open(enumerator, 0, true), TSTATUS_SUCCESS);
    // As on Linux, the clients of one process share its claim (one file descriptor per
    // device); another process (stack) is refused while it is held.
    EXPECT_EQ(second.Open(enumerator, 0, true), TSTATUS_SUCCESS);
    second.Close();
    // A second stack created on the same bus plays another process. Its interface client is
    // refused with kIOReturnBusy while first holds the claim.
    auto otherProcess = EmulatedUsbOs::Create(bus->impl());
    IoObject iterator = 0;
    auto matching = MatchingDictionary::Create(RegistryKeys::kInterfaceClass);
    ASSERT_TRUE(matching);
    ASSERT_EQ(otherProcess->GetMatchingServices(*matching, iterator), kIOReturnSuccess);
    const IoObject service = otherProcess->IteratorNext(iterator);
    ASSERT_NE(service, 0u);
    std::unique_ptr<IUsbInterfaceClient> elsewhere;
    ASSERT_EQ(otherProcess->CreateInterfaceClient(service, elsewhere), kIOReturnSuccess);
    EXPECT_EQ(elsewhere->USBInterfaceOpen(), kIOReturnBusy);
    // The other stack's service and iterator are released by hand.
    otherProcess->Release(service);
    otherProcess->Release(iterator);

    EXPECT_EQ(first.SetAlternateInterface(1), TSTATUS_SUCCESS);
    const auto last = device->requests().back();
    // SetAlternateInterface sends standard request type 0x01 (to an interface) and request 11,
    // with the setting in wValue and the interface number in wIndex.
    EXPECT_EQ(last.bmRequestType, 0x01);
    EXPECT_EQ(last.bRequest, 11);
    EXPECT_EQ(last.wValue, 1);
    EXPECT_EQ(last.wIndex, 0);
    EXPECT_EQ(first.SetAlternateInterface(2), kIOReturnBadArgument);

    first.Close();
    // Once first closes, the other stack's client can open the interface.
    EXPECT_EQ(elsewhere->USBInterfaceOpen(), kIOReturnSuccess);
}

// --- Control transfers -------------------------------------------------------------------

TEST_F(UsbAccessLayerTest, ControlRequestsOfEveryDirectionAndRecipient) {
    auto device = Plug();
    // OUT requests get a default, empty reply, which the layer reports as success. IN requests get
    // a seven-byte echo of the setup packet plus the size of any OUT data.
    device->setHandler([](const SetupPacket& setup, std::span<const uint8_t> out) {
        if (!setup.isIn()) {
            return ControlReply{};
        }
        // Echo the setup packet so the test sees what reached the device.
        std::vector<uint8_t> reply = {setup.bmRequestType,   setup.bRequest,
                                      uint8_t(setup.wValue), uint8_t(setup.wValue >> 8),
                                      uint8_t(setup.wIndex), uint8_t(setup.wIndex >> 8),
                                      uint8_t(out.size())};
        return ControlReply{ControlOutcome::Ack, reply};
    });
    UsbDevice usb;
    OpenFirst(usb);
    using Form = TSTATUS (UsbDevice::*)(uint8_t, uint8_t, uint16_t, uint16_t, uint32_t, void*,
                                        uint32_t, uint32_t*);
    struct Case {
        const char* name;
        Form form;
        uint8_t base;
    };
    // In these base request types, 0x80 marks device-to-host, 0x20 class and 0x40 vendor. The
    // recipient argument supplies the low five bits.
    const Case forms[] = {
        {"ClassRequestIn", &UsbDevice::ClassRequestIn, 0xA0},
        {"ClassRequestOut", &UsbDevice::ClassRequestOut, 0x20},
        {"VendorRequestIn", &UsbDevice::VendorRequestIn, 0xC0},
        {"VendorRequestOut", &UsbDevice::VendorRequestOut, 0x40},
    };
    for (const auto& f : forms) {
        for (uint8_t recipient : {0, 1, 2, 3, 0x25}) {
            SCOPED_TRACE(std::string(f.name) + " recipient " + std::to_string(recipient));
            // The layer keeps only the low five bits of the recipient, so 0x25 lands as 5: with
            // ClassRequestIn that gives 0xA0 | 0x05 = 0xA5.
            const uint8_t expectedType = f.base | (recipient & 0x1F);
            const bool in = (f.base & 0x80) != 0;
            uint8_t buffer[7] = {9, 8, 7, 6, 5, 4, 3};
            uint32_t transferred = 99;
            // wIndex names interface 0, which exists: the kernel refuses requests to others.
            ASSERT_EQ((usb.*f.form)(recipient, 0x42, 0xBEEF, 0x0300, 500, buffer, sizeof buffer,
                                    &transferred),
                      TSTATUS_SUCCESS);
            // Seven bytes count as transferred in both directions: the echo for IN and the buffer
            // for OUT.
            EXPECT_EQ(transferred, 7u);
            const auto setup = device->requests().back();
            EXPECT_EQ(setup.bmRequestType, expectedType);
            EXPECT_EQ(setup.bRequest, 0x42);
            EXPECT_EQ(setup.wValue, 0xBEEF);
            EXPECT_EQ(setup.wIndex, 0x0300);
            EXPECT_EQ(setup.wLength, 7);
            if (in) {
                EXPECT_EQ(buffer[0], expectedType);
                // The echo places wValue 0xBEEF low byte first, so byte 2 is 0xEF, and byte 5 is
                // the high byte of wIndex 0x0300.
                EXPECT_EQ(buffer[2], 0xEF);
                EXPECT_EQ(buffer[5], 0x03);
            } else {
                EXPECT_EQ(device->lastOutData(), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3}));
            }
        }
    }
    // The raw form passes the request type unchanged, standard ones included.
    uint8_t buffer[7];
    ASSERT_EQ(usb.ClassOrVendorRequest(0x82, 0, 0, 0x81, 500, buffer, sizeof buffer, nullptr),
              TSTATUS_SUCCESS);
    EXPECT_EQ(device->requests().back().bmRequestType, 0x82);
}

TEST_F(UsbAccessLayerTest, ReplyLengthsNeverOverrunTheBuffer) {
    auto device = Plug();
    size_t replySize = 0;
    device->setHandler([&](const SetupPacket&, std::span<const uint8_t>) {
        return ControlReply{ControlOutcome::Ack, std::vector<uint8_t>(replySize, 0xAB)};
    });
    UsbDevice usb;
    OpenFirst(usb);
    // Each size is a reply to an 8-byte read, and transferred is min(size, 8), so 4096 gives 8.
    // buffer[8], inside the 10-byte array, must stay 0.
    for (size_t size : {0u, 3u, 8u, 9u, 4096u}) {
        SCOPED_TRACE(size);
        replySize = size;
        uint8_t buffer[10] = {};
        uint32_t transferred = 0;
        ASSERT_EQ(usb.VendorRequestIn(1, 1, 0, 0, 500, buffer, 8, &transferred), TSTATUS_SUCCESS);
        EXPECT_EQ(transferred, std::min<size_t>(size, 8));
        EXPECT_EQ(buffer[8], 0); // nothing beyond the length asked for
    }
    // Zero-length requests need no buffer.
    EXPECT_EQ(usb.VendorRequestOut(1, 1, 0, 0, 500, nullptr, 0, nullptr), TSTATUS_SUCCESS);
    uint32_t transferred = 5;
    // A nonzero IN length with no buffer is rejected and zeroes transferred.
    EXPECT_EQ(usb.VendorRequestIn(1, 1, 0, 0, 500, nullptr, 4, &transferred),
              TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(transferred, 0u);
    // 0x10000 bytes cannot fit the 16-bit wLength, whose largest value is 0xFFFF, so the request
    // is rejected.
    std::vector<uint8_t> big(0x10000);
    EXPECT_EQ(usb.VendorRequestOut(1, 1, 0, 0, 500, big.data(), 0x10000, nullptr),
              TSTATUS_INVALID_PARAMETER);
}

TEST_F(UsbAccessLayerTest, DeviceFaultsPassThroughAsTheirStatuses) {
    auto device = Plug();
    ControlOutcome outcome = ControlOutcome::Ack;
    device->setHandler([&](const SetupPacket&, std::span<const uint8_t>) {
        return ControlReply{outcome, {1, 2, 3, 4}};
    });
    UsbDevice usb;
    OpenFirst(usb);
    struct Case {
        ControlOutcome outcome;
        TSTATUS status;
    };
    // Stall and timeout map to their own statuses with nothing transferred, while an acknowledged
    // 4-byte reply transfers 4.
    for (auto c : {Case{ControlOutcome::Stall, kIOUSBPipeStalled},
                   Case{ControlOutcome::Timeout, kIOUSBTransactionTimeout},
                   Case{ControlOutcome::Ack, TSTATUS_SUCCESS}}) {
        outcome = c.outcome;
        uint8_t buffer[4];
        uint32_t transferred = 99;
        EXPECT_EQ(usb.ClassRequestIn(1, 1, 0, 0, 500, buffer, 4, &transferred), c.status);
        EXPECT_EQ(transferred, c.status == TSTATUS_SUCCESS ? 4u : 0u);
    }
    // A device that drops off during a request is gone for good.
    outcome = ControlOutcome::Disconnected;
    uint8_t buffer[4];
    EXPECT_EQ(usb.ClassRequestIn(1, 1, 0, 0, 500, buffer, 4, nullptr), kIOReturnNoDevice);
    outcome = ControlOutcome::Ack;
    // Even once the handler acknowledges again, the device stays gone and the bus lists none.
    EXPECT_EQ(usb.ClassRequestIn(1, 1, 0, 0, 500, buffer, 4, nullptr), kIOReturnNoDevice);
    EXPECT_TRUE(bus->devices().empty());
}

TEST_F(UsbAccessLayerTest, BusDisconnectAtAChosenTransfer) {
    auto device = Plug();
    device->setHandler([](const SetupPacket&, std::span<const uint8_t>) { return ControlReply{}; });
    UsbDevice usb;
    OpenFirst(usb);
    // The third transfer after this call disconnects the device: two zero-length writes succeed,
    // and the third fails before reaching it.
    ASSERT_TRUE(bus->disconnectAtTransfer(ids.back(), 3));
    EXPECT_EQ(usb.VendorRequestOut(1, 1, 0, 0, 500, nullptr, 0, nullptr), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.VendorRequestOut(1, 1, 0, 0, 500, nullptr, 0, nullptr), TSTATUS_SUCCESS);
    EXPECT_EQ(usb.VendorRequestOut(1, 1, 0, 0, 500, nullptr, 0, nullptr), kIOReturnNoDevice);
    char text[16];
    // Later requests, including a string read, also get kIOReturnNoDevice.
    EXPECT_EQ(usb.GetUsbStringDescriptorString(1, 0x0409, text, sizeof text), kIOReturnNoDevice);
    EXPECT_EQ(device->requests().size(), 2u); // the third never reached the device

    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    uint32_t count = 9;
    enumerator.GetDeviceCount(count);
    EXPECT_EQ(count, 0u);
    // A device that has left the bus cannot be armed again, so the call returns false.
    EXPECT_FALSE(bus->disconnectAtTransfer(ids.back(), 1));
}

TEST_F(UsbAccessLayerTest, UnplugWhileOpenAndOpeningAStaleService) {
    Plug();
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    UsbDevice usb;
    ASSERT_EQ(usb.Open(enumerator, 0, true), TSTATUS_SUCCESS);
    // The device is unplugged while held exclusively, so the transfer and SetConfiguration below
    // both fail with kIOReturnNoDevice.
    ASSERT_TRUE(bus->unplug(ids.back()));
    uint8_t buffer[2];
    EXPECT_EQ(usb.VendorRequestIn(1, 1, 0, 0, 500, buffer, 2, nullptr), kIOReturnNoDevice);
    EXPECT_EQ(usb.SetConfiguration(1), kIOReturnNoDevice);
    uint16_t vendor = 0;
    EXPECT_EQ(usb.GetDeviceVendor(vendor), TSTATUS_SUCCESS); // what was read at enumeration
    usb.Close();

    // The old snapshot still lists it; opening it fails and leaves the object closed.
    uint32_t count = 0;
    enumerator.GetDeviceCount(count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(usb.Open(enumerator, 0, false), kIOReturnNoDevice);
    EXPECT_FALSE(usb.IsOpen());
}

TEST_F(UsbAccessLayerTest, ObjectsKeepTheStackTheyOpenedOn) {
    Plug();
    UsbDevice usb;
    OpenFirst(usb);
    auto oldOs = os;
    // Installing a second bus makes it the active stack, and os is repointed so TearDown checks
    // the new one.
    auto other = EmulatedBus::install(); // a new, empty bus
    os = std::dynamic_pointer_cast<UsbRegistryOs>(ActiveUsbOs());
    uint8_t buffer[2];
    // Standard request 9 (SET_CONFIGURATION) with value 1 and no data still reaches the device on
    // the stack usb opened on.
    EXPECT_EQ(usb.ClassOrVendorRequest(0x00, 9, 1, 0, 500, buffer, 0, nullptr), TSTATUS_SUCCESS);
    UsbDeviceEnumerator enumerator;
    ASSERT_EQ(enumerator.Enumerate(Filter({{0x1234, 0xFFFF}})), TSTATUS_SUCCESS);
    uint32_t count = 9;
    enumerator.GetDeviceCount(count);
    // The active stack is now the new, empty bus, so enumeration there finds no device.
    EXPECT_EQ(count, 0u);
    usb.Close();
    // Closing releases the last handle the old stack gave out.
    EXPECT_EQ(oldOs->LiveObjectCount(), 0u);
}

} // namespace
