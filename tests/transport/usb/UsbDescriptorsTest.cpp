// Parsing of device-supplied descriptors, the Linux helpers that read sysfs names and map
// libusb errors, and the bounded open retry.
#include "support/Clock.h"
#include "support/IOReturnCodes.h"
#include "transport/usb/OpenRetry.h"
#include "transport/usb/UsbDescriptors.h"
#include "transport/usb/linux/LinuxUsbStatus.h"
#include "transport/usb/linux/UdevDeviceReader.h"

#include <gtest/gtest.h>

#include <map>

#include <cerrno>
#include <libusb.h>

namespace {

using namespace Pellix;
using namespace Pellix::IOReturn;
namespace Desc = Pellix::UsbDescriptors;
using Bytes = std::vector<uint8_t>;

// Builds a configuration descriptor of actualSize bytes: bLength 9, type 2, claimedTotal as
// little-endian wTotalLength, and bConfigurationValue 1 at offset 5. Buffers under 9 bytes stay
// all zero so that they fail as headers.
Bytes Configuration(uint16_t claimedTotal, size_t actualSize) {
    Bytes c(actualSize, 0);
    if (actualSize >= 9) {
        c[0] = 9;
        c[1] = 2;
        c[2] = uint8_t(claimedTotal);
        c[3] = uint8_t(claimedTotal >> 8);
        c[5] = 1;
    }
    return c;
}

// Reads wTotalLength back in little-endian order, so the buffer must hold at least 4 bytes.
uint16_t Total(const Bytes& c) {
    return uint16_t(c[2] | c[3] << 8);
}

// Each case pairs a claimed wTotalLength with the bytes actually sent. The expected size is the
// smaller of the two, but never below the 9-byte header, and input under 9 bytes yields nothing.
// For example, a claim of 3 with 25 bytes sent comes out as 9 bytes, and a claim of 18 with 40
// sent is trimmed to 18.
TEST(UsbDescriptors, NormalisedConfigurationsNeverClaimMoreThanTheyHold) {
    struct Case {
        const char* name;
        uint16_t claimed;
        size_t actual;
        std::optional<size_t> size;
    };
    const Case cases[] = {
        {"exact", 25, 25, 25},
        {"claims more than sent", 500, 25, 25},
        {"sends more than claimed", 18, 40, 18},
        {"claims less than its header", 3, 25, 9},
        {"header only", 9, 9, 9},
        {"shorter than a header", 9, 8, std::nullopt},
        {"empty", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = Desc::NormaliseConfiguration(Configuration(c.claimed, c.actual));
        // ASSERT rather than EXPECT, so a case with no result never reaches the dereference below.
        ASSERT_EQ(out.has_value(), c.size.has_value());
        if (out) {
            EXPECT_EQ(out->size(), *c.size);
            // The stored wTotalLength must be rewritten to match the bytes kept, not left at the
            // device's claim.
            EXPECT_EQ(Total(*out), *c.size);
        }
    }
}

// The blob is an 18-byte device descriptor followed by configurations packed back to back, which
// is the layout the splitter walks.
TEST(UsbDescriptors, DescriptorBlobSplitsEveryConfigurationSafely) {
    Bytes device(18, 0);
    device[0] = 18;
    device[1] = 1;
    Bytes blob = device;
    auto first = Configuration(20, 20);
    // This one claims 300 bytes, but only its own 15 and the 3-byte scrap follow it.
    auto second = Configuration(300, 15); // lies: only 15 bytes left
    // A distinct bConfigurationValue identifies this configuration after the split.
    second[5] = 2;
    blob.insert(blob.end(), first.begin(), first.end());
    blob.insert(blob.end(), second.begin(), second.end());
    blob.insert(blob.end(), {1, 2, 3}); // a trailing scrap shorter than a header

    auto split = Desc::SplitDescriptorBlob(blob);
    EXPECT_EQ(split.device, device);
    ASSERT_EQ(split.configurations.size(), 2u);
    EXPECT_EQ(split.configurations[0], first);
    // The lying configuration takes the remaining 15 + 3 = 18 bytes, and its total is rewritten to
    // 18, so the scrap never becomes a configuration of its own.
    EXPECT_EQ(split.configurations[1].size(), 18u); // the rest of the blob, scrap included
    EXPECT_EQ(Total(split.configurations[1]), 18);
    EXPECT_EQ(Desc::ConfigurationValue(split.configurations[1]), 2);

    // At 17 bytes, one short of a device descriptor, neither the splitter nor the parser accepts
    // it.
    EXPECT_TRUE(Desc::SplitDescriptorBlob(Bytes(17, 0)).device.empty());
    EXPECT_FALSE(Desc::ParseDeviceDescriptor(Bytes(17, 0)));
    // Multi-byte fields are little-endian: bytes 8 to 9 (0x34, 0x12) give idVendor 0x1234, bytes
    // 12 to 13 give bcdDevice 0x0103, and byte 16 gives iSerialNumber 3.
    auto parsed = Desc::ParseDeviceDescriptor(
        Bytes{18, 1, 0, 2, 0xEF, 2, 1, 64, 0x34, 0x12, 0x78, 0x56, 0x03, 0x01, 1, 2, 3, 1});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->idVendor, 0x1234);
    EXPECT_EQ(parsed->idProduct, 0x5678);
    EXPECT_EQ(parsed->bcdDevice, 0x0103);
    EXPECT_EQ(parsed->iSerialNumber, 3);
}

TEST(UsbDescriptors, InterfaceWalkStopsAtBrokenLengths) {
    // A configuration header with bNumInterfaces 2 and wTotalLength left at zero, so the walk goes
    // by the bytes present.
    const Bytes header = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    auto with = [&](std::initializer_list<uint8_t> tail) {
        Bytes c = header;
        c.insert(c.end(), tail);
        return c;
    };
    // Two interfaces, the second with an alternate setting, class-specific descriptors between.
    auto good = with({9, 4, 0, 0, 0,    1,    1, 0x20, 0, 7, 0x24, 0x0A, 5, 0,    0,    0, 9,
                      4, 1, 0, 0, 0xFF, 0xF0, 0, 0,    9, 4, 1,    1,    0, 0xFF, 0xF0, 0, 0});
    // The tail holds interface 0, a 7-byte class-specific descriptor, then interface 1 in
    // alternate settings 0 and 1. Passing true drops the second setting, leaving 2 interfaces,
    // while false keeps all 3.
    EXPECT_EQ(Desc::ListInterfaces(good, true).size(), 2u);
    auto all = Desc::ListInterfaces(good, false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].bAlternateSetting, 1);
    EXPECT_EQ(all[1].bInterfaceSubClass, 0xF0);

    struct Case {
        const char* name;
        Bytes bytes;
        size_t interfaces;
    };
    // A zero or one-byte bLength and a descriptor running past the end stop the walk, so valid
    // interfaces after them are not counted. An interface descriptor shorter than 9 bytes is
    // skipped, but the walk continues past it.
    const Case cases[] = {
        {"bLength 0 ends the walk",
         with({9, 4, 0, 0, 0, 1, 1, 0, 0, 0, 4, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0}), 1},
        {"bLength 1 ends the walk", with({1, 4, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0}), 0},
        {"descriptor running past the end", with({9, 4, 0, 0, 0, 1, 1, 0, 0, 12, 4, 1, 0}), 1},
        {"interface descriptor shorter than 9", with({5, 4, 0, 0, 0, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0}),
         1},
        {"nothing but a header", header, 0},
        {"empty", {}, 0},
        {"one byte", {9}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Desc::ListInterfaces(c.bytes, false).size(), c.interfaces);
    }
}

TEST(UsbDescriptors, StringNarrowingAndLanguageLists) {
    auto descriptor = [](std::u16string_view text) { return Desc::BuildStringDescriptor(text); };
    struct Case {
        const char* name;
        Bytes reply;
        size_t outSize;
        std::string expected;
    };
    const std::u16string long300(300, u'x');
    // Each UTF-16 unit keeps only its low byte, and an odd trailing byte is ignored. The result is
    // at most 127 characters and at most outSize - 1, leaving room for the terminator; for
    // example, a buffer of 3 gets "ab".
    const Case cases[] = {
        {"header only", {2, 3}, 128, ""},
        {"odd trailing byte", {5, 3, 'a', 0, 'b'}, 128, "a"},
        {"high bytes dropped", {6, 3, 0x41, 0x01, 0xE9, 0x00}, 128, "\x41\xe9"},
        {"cut at 127 even with room", descriptor(long300), 1024, std::string(127, 'x')},
        {"cut by the buffer", descriptor(u"abcdef"), 3, "ab"},
        {"buffer of one", descriptor(u"abc"), 1, ""},
        {"too short to hold a header", {2}, 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One spare '#' after outSize lets the test prove that nothing is written past the buffer
        // the callee was given.
        std::string out(c.outSize + 1, '#');
        const size_t n = Desc::NarrowStringDescriptor(c.reply, out.data(), c.outSize);
        EXPECT_EQ(n, c.expected.size());
        // c_str stops at the terminator the callee wrote, so this also checks that the output is
        // NUL-terminated.
        EXPECT_EQ(std::string(out.c_str()), c.expected);
        EXPECT_EQ(out[c.outSize], '#');
    }
    // 300 units make 2 + 600 = 602 bytes, but the one-byte bLength can only hold 255.
    EXPECT_EQ(descriptor(long300)[0], 255); // bLength saturates, the body does not
    EXPECT_EQ(descriptor(long300).size(), 602u);

    uint16_t ids[3] = {};
    // Little-endian pairs after the 2-byte header give 0x0409, 0x0407 and 0x040C.
    EXPECT_EQ(Desc::LanguageIds(Bytes{8, 3, 9, 4, 7, 4, 0xC, 4, 1, 8}, ids, 3), 3u);
    EXPECT_EQ(ids[2], 0x040C);
    // A bLength of 3 leaves one body byte, which is not a whole 16-bit ID.
    EXPECT_EQ(Desc::LanguageIds(Bytes{3, 3, 9}, ids, 3), 0u);
}

// The bus fills the top byte and each port fills one nibble downward from bit 20, so ports beyond
// the sixth are dropped. A port above 15 is written as a zero nibble followed by its two hex
// nibbles, so 17 becomes 0, 1, 1.
TEST(UsbDescriptors, LocationIdPacksBusAndPortNibbles) {
    struct Case {
        uint8_t bus;
        Bytes ports;
        uint32_t location;
    };
    const Case cases[] = {
        {1, {}, 0x01000000},
        {1, {2}, 0x01200000},
        {0x14, {3, 2}, 0x14320000},
        {2, {1, 2, 3, 4, 5, 6, 7}, 0x02123456}, // deeper than six levels is not representable
        {1, {17}, 0x01011000},                  // a root port above 15 takes a byte
        {2, {17, 3, 15, 1}, 0x020113F1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Desc::LocationId(c.bus, c.ports), c.location);
    }
}

// The firmware update finds a restarted device by its location ID: no two physical ports of
// a bus may share one, whatever their numbers.
TEST(UsbDescriptors, LocationIdsOfWidePortsStayUnique) {
    std::map<uint32_t, Bytes> seen;
    auto expectNew = [&](const Bytes& ports) {
        const uint32_t location = Desc::LocationId(1, ports);
        // The port bits must never be zero, so that no device location equals the bare bus value,
        // 0x01000000 for bus 1.
        EXPECT_NE(location & 0x00FFFFFFu, 0u);
        const auto [it, inserted] = seen.emplace(location, ports);
        EXPECT_TRUE(inserted) << std::hex << location << " twice";
    };
    // Covers root ports 1 to 31, including those above 15 that need the escaped form, under every
    // single-nibble hub port.
    for (uint8_t root = 1; root < 32; ++root) {
        expectNew({root});
        for (uint8_t hub = 1; hub <= 15; ++hub) {
            expectNew({root, hub});
            expectNew({root, hub, 2});
        }
    }
    expectNew({2, 20});
    expectNew({20, 2, 3, 4, 5});
    // The same ports always produce the same ID, which the lookup by location depends on.
    EXPECT_EQ(Desc::LocationId(1, Bytes{2, 20}), Desc::LocationId(1, Bytes{2, 20}));
}

TEST(LinuxUsbHelpers, SysfsNamesAndSpeeds) {
    using Ports = std::optional<Bytes>;
    // Sysfs names are bus-port.port. A root hub named usbN yields an empty path, while interface
    // names containing ':', empty fields, non-digits and ports above 255 are rejected.
    EXPECT_EQ(PortPathFromSysname("1-4.2"), Ports(Bytes{4, 2}));
    EXPECT_EQ(PortPathFromSysname("3-1"), Ports(Bytes{1}));
    EXPECT_EQ(PortPathFromSysname("usb2"), Ports(Bytes{}));
    for (const char* bad : {"1-4.2:1.0", "1-", "-1", "1-x", "1-4..2", "1-300", "usb", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(PortPathFromSysname(bad), std::nullopt);
    }
    // Speeds given in Mbit/s map to codes 0 to 4, and a trailing newline as read from sysfs is
    // accepted.
    EXPECT_EQ(SpeedCodeFromSysfs("1.5"), 0);
    EXPECT_EQ(SpeedCodeFromSysfs("12\n"), 1);
    EXPECT_EQ(SpeedCodeFromSysfs("480"), 2);
    EXPECT_EQ(SpeedCodeFromSysfs("5000"), 3);
    EXPECT_EQ(SpeedCodeFromSysfs("20000"), 4);
    EXPECT_EQ(SpeedCodeFromSysfs("fast"), std::nullopt);
}

TEST(LinuxUsbHelpers, LibusbAndErrnoFailuresMapOntoReturnCodes) {
    // A non-negative libusb result, such as a byte count of 5, counts as success.
    const std::pair<int, TSTATUS> libusb[] = {
        {5, kIOReturnSuccess},
        {LIBUSB_ERROR_TIMEOUT, kIOUSBTransactionTimeout},
        {LIBUSB_ERROR_PIPE, kIOUSBPipeStalled},
        {LIBUSB_ERROR_NO_DEVICE, kIOReturnNoDevice},
        {LIBUSB_ERROR_ACCESS, kIOReturnNotPrivileged},
        {LIBUSB_ERROR_BUSY, kIOReturnBusy},
        {LIBUSB_ERROR_OVERFLOW, kIOReturnOverrun},
        {LIBUSB_ERROR_NOT_FOUND, kIOReturnNotFound},
        {LIBUSB_ERROR_NO_MEM, kIOReturnNoMemory},
        {LIBUSB_ERROR_INVALID_PARAM, kIOReturnBadArgument},
        {LIBUSB_ERROR_OTHER, kIOReturnError},
    };
    for (auto [error, status] : libusb) {
        EXPECT_EQ(LinuxUsbStatus::FromLibusb(error), status) << error;
    }
    // EXDEV comes back as the generic kIOReturnError.
    const std::pair<int, TSTATUS> errnos[] = {
        {0, kIOReturnSuccess},          {EACCES, kIOReturnNotPrivileged},
        {ENODEV, kIOReturnNoDevice},    {EBUSY, kIOReturnBusy},
        {EPIPE, kIOUSBPipeStalled},     {ETIMEDOUT, kIOUSBTransactionTimeout},
        {EREMOTEIO, kIOReturnUnderrun}, {EOVERFLOW, kIOReturnOverrun},
        {ENOMEM, kIOReturnNoMemory},    {EXDEV, kIOReturnError},
    };
    for (auto [error, status] : errnos) {
        EXPECT_EQ(LinuxUsbStatus::FromErrno(error), status) << error;
    }
}

TEST(OpenRetry, RetriesTransientFailuresWithinTheBudgetOnly) {
    using namespace std::chrono_literals;
    // Only kIOReturnNotPrivileged is treated as worth retrying here.
    auto transient = [](TSTATUS s) { return s == kIOReturnNotPrivileged; };
    struct Case {
        const char* name;
        std::vector<TSTATUS> results; // the last one repeats
        std::chrono::milliseconds budget;
        TSTATUS status;
        int attempts;
    };
    // With a 100ms budget and 20ms between tries, attempts run at 0, 20, 40, 60, 80 and 100ms,
    // which makes 6. A zero budget, or a failure that is not transient, gets exactly one attempt.
    const Case cases[] = {
        {"first attempt succeeds", {kIOReturnSuccess}, 1000ms, kIOReturnSuccess, 1},
        {"permissions arrive late",
         {kIOReturnNotPrivileged, kIOReturnNotPrivileged, kIOReturnSuccess},
         1000ms,
         kIOReturnSuccess,
         3},
        {"lasting failure gives up at the budget",
         {kIOReturnNotPrivileged},
         100ms,
         kIOReturnNotPrivileged,
         6},
        {"no budget, no retry", {kIOReturnNotPrivileged}, 0ms, kIOReturnNotPrivileged, 1},
        {"other failures are final", {kIOReturnBusy}, 1000ms, kIOReturnBusy, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manual clock for each case means slept() counts only this case's waits, and no
        // real time passes.
        ORV::Support::ManualClock clock;
        int attempts = 0;
        auto attempt = [&] {
            // Results are returned in order, and the last one repeats, so one entry stands for a
            // lasting failure.
            const size_t i = std::min<size_t>(attempts++, c.results.size() - 1);
            return c.results[i];
        };
        EXPECT_EQ(RetryWhileTransient(clock, c.budget, 20ms, attempt, transient), c.status);
        EXPECT_EQ(attempts, c.attempts);
        // Total sleeping may overshoot the budget by at most one 20ms interval.
        EXPECT_LE(clock.slept(), c.budget + 20ms);
    }
}

} // namespace
