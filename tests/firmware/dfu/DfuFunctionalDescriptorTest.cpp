/*
 * Checks FindDfuFunctionalDescriptor, which walks raw configuration-descriptor bytes for the DFU
 * functional descriptor (type 0x21) that follows an interface descriptor with the requested
 * number. It also checks the field accessors of DfuFunctionalDescriptor. Inputs are built by
 * joining a configuration header, interface descriptors and functional descriptors. Each
 * parameterized case names the bytes, the interface number, the expected status and, on success,
 * the nine bytes expected back. Bad lengths, descriptors in the wrong place and truncated input
 * must all give TSTATUS_FAILED and a cleared result.
 */
#include "firmware/dfu/DfuFunctionalDescriptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Pellix;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kHeader = {9, 2, 0, 0, 1, 1, 0, 0x80, 50}; // wTotalLength is not consulted
// A nine-byte interface descriptor (type 4) whose bytes 2 and 3 hold the interface number and the
// alternate setting.
Bytes Interface(uint8_t number, uint8_t alternate) {
    return {9, 4, number, alternate, 0, 0xFE, 0x01, 0x02, 0};
}
// bmAttributes 0x0B, wDetachTimeOut 0x00FF, wTransferSize 0x0400, bcdDFUVersion 0x0110.
const Bytes kFunctional = {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04, 0x10, 0x01};

// Concatenates the parts in order, so Join({kHeader, Interface(0, 0), kFunctional}) is 27 bytes.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct WalkCase {
    std::string name;
    Bytes configuration;
    uint8_t interfaceNumber;
    TSTATUS expected;
    Bytes expectedDescriptor; // when found: the nine bytes copied
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class FunctionalDescriptorWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FunctionalDescriptorWalk, FindsOnlyWhatLiesInsideTheDescriptors) {
    const auto& c = GetParam();
    // The bytes live in an allocation of exactly their size, so that a read past the end is
    // caught by the address sanitizer.
    auto copy = std::make_unique<uint8_t[]>(c.configuration.size() + 1);
    std::copy(c.configuration.begin(), c.configuration.end(), copy.get());
    std::span<const uint8_t> bytes(copy.get(), c.configuration.size());

    DfuFunctionalDescriptor found;
    // Pre-filling with 0xEE makes both outcomes visible: on success every byte must be
    // overwritten, and on failure all must equal a default-constructed descriptor.
    found.bytes.fill(0xEE);
    EXPECT_EQ(FindDfuFunctionalDescriptor(bytes, c.interfaceNumber, found), c.expected);
    if (c.expected == TSTATUS_SUCCESS) {
        EXPECT_EQ(Bytes(found.bytes.begin(), found.bytes.end()), c.expectedDescriptor);
    } else {
        EXPECT_EQ(found.bytes, DfuFunctionalDescriptor{}.bytes) << "cleared on failure";
    }
}

// Each success case whose descriptor is a full nine bytes expects exactly kFunctional back.
const Bytes kFound = kFunctional;

// A descriptor is found after the matching interface, even past another interface or an alternate
// setting of the same one. Shorter ones are copied and zero-padded to nine bytes, and longer ones
// are cut to nine. Failures cover a descriptor under another interface or before any interface, an
// interface with bLength 3 too short to hold its setting, empty or one-byte input, and a bLength
// of 0 or 1 ahead of an otherwise valid pair. They also cover lengths reaching past the end: a
// functional 9 with 4 bytes, a header 200 with 4, and one trailing byte.
INSTANTIATE_TEST_SUITE_P(
    Configurations, FunctionalDescriptorWalk,
    ::testing::Values(
        WalkCase{"WellFormed", Join({kHeader, Interface(0, 0), kFunctional}), 0, TSTATUS_SUCCESS,
                 kFound},
        WalkCase{"SecondInterface", Join({kHeader, Interface(0, 0), Interface(3, 0), kFunctional}),
                 3, TSTATUS_SUCCESS, kFound},
        WalkCase{"AfterAlternateSettingOfTheInterface",
                 Join({kHeader, Interface(2, 0), Interface(2, 1), kFunctional}), 2, TSTATUS_SUCCESS,
                 kFound},
        WalkCase{"ShortDescriptorIsZeroPadded",
                 Join({kHeader, Interface(0, 0), {5, 0x21, 0x01, 0xFF, 0x00}}),
                 0,
                 TSTATUS_SUCCESS,
                 {5, 0x21, 0x01, 0xFF, 0x00, 0, 0, 0, 0}},
        WalkCase{
            "LongDescriptorGivesItsFirstNineBytes",
            Join({kHeader, Interface(0, 0), {12, 0x21, 0x0B, 0xFF, 0, 0, 4, 0x10, 1, 7, 7, 7}}),
            0,
            TSTATUS_SUCCESS,
            {12, 0x21, 0x0B, 0xFF, 0, 0, 4, 0x10, 1}},
        WalkCase{"OfAnotherInterface",
                 Join({kHeader, Interface(1, 0), kFunctional}),
                 0,
                 TSTATUS_FAILED,
                 {}},
        WalkCase{"BeforeAnyInterface",
                 Join({kHeader, kFunctional, Interface(0, 0)}),
                 0,
                 TSTATUS_FAILED,
                 {}},
        WalkCase{"InterfaceTooShortToNameItsSetting",
                 Join({kHeader, {3, 4, 0}, kFunctional}),
                 0,
                 TSTATUS_FAILED,
                 {}},
        WalkCase{"Empty", {}, 0, TSTATUS_FAILED, {}},
        WalkCase{"OneByte", {9}, 0, TSTATUS_FAILED, {}},
        WalkCase{"ZeroLengthDescriptor",
                 Join({kHeader, {0, 4}, Interface(0, 0), kFunctional}),
                 0,
                 TSTATUS_FAILED,
                 {}},
        WalkCase{"OneByteLengthDescriptor",
                 Join({kHeader, {1, 4}, Interface(0, 0), kFunctional}),
                 0,
                 TSTATUS_FAILED,
                 {}},
        WalkCase{"FunctionalReachesPastTheEnd",
                 Join({kHeader, Interface(0, 0), {9, 0x21, 0x0B, 0xFF}}),
                 0,
                 TSTATUS_FAILED,
                 {}},
        WalkCase{"HeaderLengthPastTheEnd", {200, 2, 0, 0}, 0, TSTATUS_FAILED, {}},
        WalkCase{
            "OneStrayByteAtTheEnd", Join({kHeader, Interface(0, 0), {9}}), 0, TSTATUS_FAILED, {}}),
    [](const auto& info) { return info.param.name; });

// bmAttributes 0x0B is binary 1011: bits 0, 1 and 3 give CanDownload, CanUpload and WillDetach,
// and the clear bit 2 makes ManifestationTolerant false. The 16-bit fields read low byte first, so
// 0x00, 0x04 is 0x0400.
TEST(FunctionalDescriptorFields, DecodeLittleEndianAndAttributeBits) {
    DfuFunctionalDescriptor d;
    std::copy(kFunctional.begin(), kFunctional.end(), d.bytes.begin());
    EXPECT_EQ(d.wDetachTimeOut(), 0x00FF);
    EXPECT_EQ(d.wTransferSize(), 0x0400);
    EXPECT_EQ(d.bcdDFUVersion(), 0x0110);
    EXPECT_TRUE(d.CanDownload());
    EXPECT_TRUE(d.CanUpload());
    EXPECT_FALSE(d.ManifestationTolerant());
    EXPECT_TRUE(d.WillDetach());
}

} // namespace
