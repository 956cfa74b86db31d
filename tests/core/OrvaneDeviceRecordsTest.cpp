/*
 * Tests the plain records of the API without any backend. It covers VID/PID compatibility lists in
 * OrvaneDeviceConf, equality and printing of OrvaneDeviceID and OrvaneDeviceInfo, and BCD decoding
 * of release numbers. It also covers version equality, the exception hierarchy, and the field
 * order and widths that hosts depend on. The printed helper streams any value through its
 * operator<< so printed forms can be compared as strings.
 */
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace ORV {
namespace {

template <typename T> std::string printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// A default-constructed conf holds no pairs, so it matches nothing, not even the 0xFFFF product
// that works as a wildcard elsewhere.
TEST(OrvaneDeviceConfTest, EmptyConfAcceptsNothing) {
    const OrvaneDeviceConf conf;
    EXPECT_FALSE(conf.isVIDPIDCompatible(0, 0));
    EXPECT_FALSE(conf.isVIDPIDCompatible(0x35F0, 0xFFFF));
    EXPECT_FALSE(conf.isVIDPIDCompatible(0xFFFF, 0xFFFF));
}

// A pair with product 0xFFFF accepts every product of its vendor, including 0xFFFF itself. A
// vendor of 0xFFFF is no wildcard: {0xFFFF, 0x0042} accepts only that exact pair, so 0x1234:0x0042
// is refused.
TEST(OrvaneDeviceConfTest, ProductWildcardAppliesToItsVendorOnly) {
    const OrvaneDeviceConf conf{{0x35F0, 0xFFFF}, {0xFFFF, 0x0042}, {0x35F1, 0x0007}};
    struct Case {
        uint16_t vid, pid;
        bool accepted;
    };
    const Case cases[] = {
        {0x35F0, 0x0000, true},  {0x35F0, 0x1234, true}, {0x35F0, 0xFFFF, true},
        {0x35F2, 0x1234, false}, {0xFFFF, 0x0042, true}, {0xFFFF, 0x0043, false},
        {0x1234, 0x0042, false}, {0x35F1, 0x0007, true}, {0x35F1, 0x0008, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conf.isVIDPIDCompatible(c.vid, c.pid), c.accepted)
            << std::hex << c.vid << ":" << c.pid;
    }
}

// Building a conf from two confs appends their pairs in argument order and keeps the duplicate {3,
// 4}. sanitize leaves that list unchanged.
TEST(OrvaneDeviceConfTest, ConcatenationKeepsOrderAndDuplicates) {
    const OrvaneDeviceConf a{{1, 2}, {3, 4}};
    const OrvaneDeviceConf b{{3, 4}, {5, 6}};
    OrvaneDeviceConf all{a, b};
    using P = OrvaneDeviceConf::Pair;
    const std::vector<P> expected{{1, 2}, {3, 4}, {3, 4}, {5, 6}};
    EXPECT_EQ(all.pairs, expected);
    all.sanitize();
    EXPECT_EQ(all.pairs, expected);
}

// Serial numbers compare without regard to case, and the shorter one need only be a prefix of the
// longer. So "AB12" equals "ab1234" and an empty serial equals any serial, but "abd" differs from
// "ABCDEF" at its third character. VID and PID must match exactly.
TEST(OrvaneDeviceIDTest, EqualityUsesCaseInsensitiveSerialPrefix) {
    struct Case {
        OrvaneDeviceID a, b;
        bool equal;
    };
    const Case cases[] = {
        {{0x35F0, 1, "abc"}, {0x35F0, 1, "ABCDEF"}, true},
        {{0x35F0, 1, "AB12"}, {0x35F0, 1, "ab1234"}, true},
        {{0x35F0, 1, "abc"}, {0x35F0, 2, "abc"}, false},
        {{0x35F0, 1, "abc"}, {0x35F1, 1, "abc"}, false},
        {{0x35F0, 1, ""}, {0x35F0, 1, "XYZ"}, true},
        {{0x35F0, 1, ""}, {0x35F0, 1, ""}, true},
        {{0x35F0, 1, ""}, {0x35F0, 2, ""}, false},
        {{0x35F0, 1, "abd"}, {0x35F0, 1, "ABCDEF"}, false},
        {{0x35F0, 1, "SN-1"}, {0x35F0, 1, "sn-2"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printed(c.a) + " vs " + printed(c.b));
        EXPECT_EQ(c.a == c.b, c.equal);
        // Each case is checked in both orders, so the prefix rule must be symmetric.
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.b != c.a, !c.equal);
        // isSerialNumberEqual is compared only when VID and PID agree, since for those pairs the
        // serial alone decides equality.
        if (c.a.vid == c.b.vid && c.a.pid == c.b.pid) {
            EXPECT_EQ(isSerialNumberEqual(c.a, c.b), c.equal);
        }
    }
}

// VID and PID print as four lower-case hex digits after 0x. An empty serial leaves nothing after
// "SN: ".
TEST(OrvaneDeviceIDTest, PrintsHexIdentityAndSerial) {
    EXPECT_EQ(printed(OrvaneDeviceID{0x1, 0xABCD, "S1"}), "VID: 0x0001, PID: 0xabcd, SN: S1");
    EXPECT_EQ(printed(OrvaneDeviceID{0xAB, 0xFFFF, ""}), "VID: 0x00ab, PID: 0xffff, SN: ");
}

// The application form shows the API version and the firmware version. The firmware major is
// padded to two digits (3 becomes 03), while minor and patch are not padded. The manufacturer and
// the release number are never printed.
TEST(OrvaneDeviceInfoTest, PrintsApplicationAndDfuForms) {
    OrvaneDeviceInfo info;
    info.vid = 0x35F0;
    info.pid = 0x0012;
    info.manufacturer = "never printed";
    info.product = "Mic";
    info.serialNumber = "X9";
    info.releaseNumber = {7, 7, 7};
    info.fwVersion = {3, 10, 2};
    info.apiVersion = {2, 3};
    EXPECT_EQ(printed(info), "Device: Mic, VID: 0x35f0, PID: 0x0012, SN: X9, API: 2.3, FW 03.10.2");

    // In DFU the API version is left out and DFU is appended. A two-digit major such as 12 prints
    // without padding.
    info.inDFU = true;
    info.fwVersion = {12, 0, 1};
    EXPECT_EQ(printed(info), "Device: Mic, VID: 0x35f0, PID: 0x0012, SN: X9, FW 12.0.1, DFU");
}

// Each BCD nibble is one decimal digit: the high byte gives the major, then one nibble each gives
// minor and patch, so 0x1203 becomes 12.0.3. Nibbles above 9 are not rejected but scaled as
// digits, so 0xFFFF gives 15 * 10 + 15 = 165, then 15 and 15.
TEST(OrvaneDeviceInfoTest, ReleaseNumberDecodesBcdDevice) {
    struct Case {
        uint16_t bcd;
        OrvaneDeviceVersionTriple expected;
    };
    const Case cases[] = {
        {0x0000, {0, 0, 0}},  {0x0123, {1, 2, 3}},     {0x1203, {12, 0, 3}},
        {0x9999, {99, 9, 9}}, {0xFFFF, {165, 15, 15}},
    };
    for (const auto& c : cases) {
        const auto v = releaseNumberFromBcd(c.bcd);
        EXPECT_TRUE(v == c.expected) << std::hex << c.bcd << " -> " << std::dec << v.major << "."
                                     << v.minor << "." << v.patch;
    }
}

// Hosts built against these headers read the records in place, so field order and widths
// are binary interface. Designated initialisers only compile in declaration order.
TEST(RecordLayoutTest, FieldsKeepTheirOrderAndWidths) {
    // These initialisers stop compiling if a field is renamed or moved out of this order.
    const OrvaneDeviceID id{.vid = 1, .pid = 2, .serialNumber = "S"};
    const OrvaneDeviceVersionPair pair{.major = 3, .minor = 4};
    const OrvaneDeviceVersionTriple triple{.major = 5, .minor = 6, .patch = 7};
    const OrvaneDeviceInfo info{.vid = 1,
                                .pid = 2,
                                .manufacturer = "M",
                                .product = "P",
                                .serialNumber = "S",
                                .releaseNumber = triple,
                                .fwVersion = triple,
                                .apiVersion = pair,
                                .inDFU = true};
    EXPECT_EQ(printed(id), "VID: 0x0001, PID: 0x0002, SN: S");
    // The info prints in its DFU form because inDFU is set, so the apiVersion given here does not
    // appear.
    EXPECT_EQ(printed(info), "Device: P, VID: 0x0001, PID: 0x0002, SN: S, FW 05.6.7, DFU");

    static_assert(std::is_same_v<decltype(OrvaneDeviceID::vid), uint16_t>);
    static_assert(std::is_same_v<decltype(OrvaneDeviceID::pid), uint16_t>);
    static_assert(std::is_same_v<decltype(OrvaneDeviceInfo::vid), uint16_t>);
    static_assert(std::is_same_v<decltype(OrvaneDeviceInfo::pid), uint16_t>);
    // These sizes pin the version records to packed uint16_t fields with no extra members or
    // padding.
    static_assert(sizeof(OrvaneDeviceVersionPair) == 2 * sizeof(uint16_t));
    static_assert(sizeof(OrvaneDeviceVersionTriple) == 3 * sizeof(uint16_t));
    static_assert(std::is_same_v<OrvaneDeviceConf::Pair, std::pair<uint16_t, uint16_t>>);
}

TEST(OrvaneDeviceVersionTest, EqualityComparesEveryField) {
    EXPECT_TRUE((OrvaneDeviceVersionPair{1, 2} == OrvaneDeviceVersionPair{1, 2}));
    EXPECT_FALSE((OrvaneDeviceVersionPair{1, 2} == OrvaneDeviceVersionPair{1, 3}));
    EXPECT_FALSE((OrvaneDeviceVersionPair{1, 2} == OrvaneDeviceVersionPair{2, 2}));
    EXPECT_TRUE((OrvaneDeviceVersionTriple{1, 2, 3} == OrvaneDeviceVersionTriple{1, 2, 3}));
    EXPECT_FALSE((OrvaneDeviceVersionTriple{1, 2, 3} == OrvaneDeviceVersionTriple{1, 2, 4}));
    EXPECT_FALSE((OrvaneDeviceVersionTriple{1, 2, 3} == OrvaneDeviceVersionTriple{1, 3, 3}));
    EXPECT_FALSE((OrvaneDeviceVersionTriple{1, 2, 3} == OrvaneDeviceVersionTriple{0, 2, 3}));
}

// NotSupportedInBackend carries a fixed message, and TryFallback is a USBBackendException that
// keeps the message it is given. USBBackendException itself is a std::runtime_error, so a host can
// catch any of them by that base.
TEST(ExceptionsTest, HierarchyAndMessages) {
    using namespace Exceptions;
    try {
        throw NotSupportedInBackend();
    } catch (const USBBackendException& e) {
        EXPECT_STREQ(e.what(), "Functionality not supported in backend.");
    }
    try {
        throw TryFallback(std::string("QDDFU gone"));
    } catch (const std::runtime_error& e) {
        EXPECT_NE(dynamic_cast<const USBBackendException*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "QDDFU gone");
    }
    EXPECT_THROW(throw USBBackendException("x"), std::runtime_error);
}

} // namespace
} // namespace ORV
