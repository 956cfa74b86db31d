/*
 * Checks how a 32-bit location ID maps to a USB port path and its sysfs names. It also checks the
 * walk over a configuration descriptor that lists its interfaces, and the udev-style records built
 * for a device and its interfaces. Each test runs a table of cases under SCOPED_TRACE, so a
 * failure names its case.
 */
#include "transport/usb/emulation/umockdev/UsbSysfsLayout.h"

#include <gtest/gtest.h>

namespace ORV::Emulation {
namespace {

TEST(UsbPortPath, FromLocationId) {
    // The top byte is the bus and each following nibble is one hub port. When valid is false,
    // fromLocationId must give nothing and the other fields are not checked.
    struct Case {
        uint32_t location;
        bool valid;
        uint8_t bus;
        std::vector<uint8_t> ports;
        const char* sysName;
        const char* devPath;
    };
    // 0x00100000 fails only because its bus is zero. 0x01000000 fails because it has no port.
    // 0x01023000 fails because its first port nibble is zero, even though later nibbles are set.
    const Case cases[] = {
        {0x01200000, true, 1, {2}, "1-2", "2"},
        {0x02130000, true, 2, {1, 3}, "2-1.3", "1.3"},
        {0xFF123456, true, 0xFF, {1, 2, 3, 4, 5, 6}, "255-1.2.3.4.5.6", "1.2.3.4.5.6"},
        // Ports end at the first zero nibble.
        {0x01203400, true, 1, {2}, "1-2", "2"},
        {0x00100000, false, 0, {}, "", ""},
        {0x01000000, false, 0, {}, "", ""},
        {0x01023000, false, 0, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto path = UsbPortPath::fromLocationId(c.location);
        ASSERT_EQ(path.has_value(), c.valid);
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(path->bus, c.bus);
        EXPECT_EQ(path->ports, c.ports);
        EXPECT_EQ(path->sysName(), c.sysName);
        EXPECT_EQ(path->devPath(), c.devPath);
        // Rebuilding a location from the path and parsing it again must give the same ports, e.g.
        // {1, 3} back from 0x02130000.
        EXPECT_EQ(UsbPortPath::fromLocationId(path->locationId())->ports, c.ports);
    }
    EXPECT_EQ(UsbPortPath::fromLocationId(0x02130000)->parent().sysName(), "2-1");
    // A path with a single port has the bus's root hub as its parent, named usb plus the bus
    // number.
    EXPECT_EQ(UsbPortPath::fromLocationId(0x02100000)->parent().sysName(), "usb2");
}

TEST(UsbSysfsLayout, MalformedConfigurationsEndTheWalkInsideTheBuffer) {
    // An interface descriptor with length 9, type 4, bInterfaceNumber 3, bAlternateSetting 0,
    // class 0xFF, subclass 0xF1 and iInterface 5. Every interface found below is checked against
    // these values.
    const std::vector<uint8_t> iface{9, 4, 3, 0, 0, 0xFF, 0xF1, 0, 5};
    // Wraps a tail in a 9-byte configuration header and writes the total size into the low byte of
    // wTotalLength, e.g. 9 + 9 = 18 for one interface.
    auto config = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> c{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        c.insert(c.end(), tail.begin(), tail.end());
        c[2] = uint8_t(c.size());
        return c;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t interfaces;
    };
    std::vector<uint8_t> overlong = config(iface);
    overlong[2] = 200; // wTotalLength beyond the buffer
    std::vector<uint8_t> alternate = iface;
    alternate[3] = 1;
    // Each malformed case must end the walk without reading past the buffer. The overlong
    // wTotalLength still yields the one interface that fits, so the walk is bounded by the buffer
    // as well as the header.
    const Case cases[] = {
        {"one interface", config(iface), 1},
        {"alternate settings are not interfaces", config([&] {
             auto t = iface;
             t.insert(t.end(), alternate.begin(), alternate.end());
             return t;
         }()),
         1},
        {"zero length ends the walk", config({0, 4, 3, 0, 0, 0xFF, 0, 0, 0}), 0},
        {"descriptor running past the end", config({9, 4, 3, 0, 0, 0xFF}), 0},
        {"one byte left", config({9}), 0},
        {"wTotalLength beyond the buffer", overlong, 1},
        {"empty", {}, 0},
        {"header only", {9, 2}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = summarizeInterfaces(c.bytes);
        ASSERT_EQ(found.size(), c.interfaces);
        if (!found.empty()) {
            EXPECT_EQ(found[0].number, 3);
            EXPECT_EQ(found[0].cls, 0xFF);
            EXPECT_EQ(found[0].subclass, 0xF1);
            EXPECT_EQ(found[0].iInterface, 5);
        }
    }
}

TEST(UsbSysfsLayout, RecordsCarryTheKernelsAttributeFormats) {
    UsbDeviceRecordInput in;
    in.sysPath = "/devices/pci0000:00/0000:00:12.0/usb2/2-1/2-1.3";
    in.devNode = "/dev/bus/usb/002/007";
    in.path = *UsbPortPath::fromLocationId(0x02130000);
    in.deviceNumber = 7;
    // bcdUSB 0x0110, idVendor 0x35F2, idProduct 0x0150 and bcdDevice 0x0210. So PRODUCT shows
    // vendor, product and release in hex without leading zeros, and version shows 1.10.
    in.deviceDescriptor = {18,   1,    0x10, 0x01, 0,    0, 0, 64, 0xF2,
                           0x35, 0x50, 0x01, 0x10, 0x02, 1, 2, 3,  1};
    in.configuration = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 4};
    in.speed = UsbSpeed::Full;
    in.serial = "AB\ncd";
    const std::string device = usbDeviceRecord(in);
    // MINOR=134 matches (bus 2 - 1) * 128 + (device 7 - 1). The N: line carries the node name and
    // the leading descriptor bytes in hex. The newline in the serial comes out as a space.
    for (const char* line :
         {"P: /devices/pci0000:00/0000:00:12.0/usb2/2-1/2-1.3\n", "N: bus/usb/002/007=12011001",
          "E: PRODUCT=35f2/150/210\n", "E: BUSNUM=002\n", "E: DEVNUM=007\n", "E: MINOR=134\n",
          "A: idVendor=35f2\n", "A: idProduct=0150\n", "A: devpath=1.3\n", "A: speed=12\n",
          "A: serial=AB cd\n", "A: bNumInterfaces= 1\n", "A: version= 1.10\n"}) {
        EXPECT_NE(device.find(line), std::string::npos) << line << device;
    }
    // The interface name adds configuration 1 and interface 0 to the device's name. The last
    // argument decides whether a DRIVER line binds the interface to snd-usb-audio, and it is
    // checked both ways.
    const auto interfaces = usbInterfaceRecords(in, summarizeInterfaces(in.configuration), true);
    ASSERT_EQ(interfaces.size(), 1u);
    for (const char* line : {"P: /devices/pci0000:00/0000:00:12.0/usb2/2-1/2-1.3/2-1.3:1.0\n",
                             "E: DEVTYPE=usb_interface\n", "E: DRIVER=snd-usb-audio\n",
                             "E: INTERFACE=1/1/0\n", "A: bInterfaceClass=01\n"}) {
        EXPECT_NE(interfaces[0].find(line), std::string::npos) << line << interfaces[0];
    }
    EXPECT_EQ(
        usbInterfaceRecords(in, summarizeInterfaces(in.configuration), false)[0].find("DRIVER="),
        std::string::npos);
}

} // namespace
} // namespace ORV::Emulation
