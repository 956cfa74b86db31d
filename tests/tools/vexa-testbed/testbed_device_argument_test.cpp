/*
 * Checks parseTestbedDeviceArgument on the model, the @MAJOR.MINOR version and the serial,
 * location and fw options. Accepted strings fill exactly those fields, and refused ones return no
 * value with a non-empty error.
 */
#include "tools/vexa-testbed/TestbedDeviceArgument.h"

#include <gtest/gtest.h>

namespace ORV::Emulation {
namespace {

TEST(TestbedDeviceArgument, AcceptedForms) {
    std::string error;
    auto plain = parseTestbedDeviceArgument("VexaZeta", error);
    ASSERT_TRUE(plain.has_value()) << error;
    EXPECT_EQ(plain->model, "VexaZeta");
    EXPECT_FALSE(plain->version || plain->serial || plain->location || plain->firmware);

    auto full = parseTestbedDeviceArgument(
        "VexaDelta2@2.3,serial=AB-12,location=0x02130000,fw=1.4.17", error);
    ASSERT_TRUE(full.has_value()) << error;
    EXPECT_EQ(full->model, "VexaDelta2");
    EXPECT_EQ(full->version, (OrvaneDeviceVersionPair{2, 3}));
    EXPECT_EQ(full->serial, "AB-12");
    EXPECT_EQ(full->location, 0x02130000u);
    EXPECT_EQ(full->firmware, (OrvaneDeviceVersionTriple{1, 4, 17}));

    // A minor of 20 stays 20, and a location without 0x is still read as hex: 1200000 becomes
    // 0x01200000.
    auto twoDigitMinor = parseTestbedDeviceArgument("VexaZeta@1.20,location=1200000", error);
    ASSERT_TRUE(twoDigitMinor.has_value()) << error;
    EXPECT_EQ(twoDigitMinor->version, (OrvaneDeviceVersionPair{1, 20}));
    EXPECT_EQ(twoDigitMinor->location, 0x01200000u);
}

TEST(TestbedDeviceArgument, RefusedForms) {
    // Each entry breaks one rule: empty model, missing or malformed version, key without value,
    // unknown key, bad or over-32-bit location, two-part firmware, or a major too large.
    const char* bad[] = {
        "",
        "@2.3",
        "VexaDelta2@",
        "VexaDelta2@2",
        "VexaDelta2@2.3.1",
        "VexaDelta2@x.3",
        "VexaDelta2,serial",
        "VexaDelta2,serial=",
        "VexaDelta2,colour=red",
        "VexaDelta2,location=0xZZ",
        "VexaDelta2,location=0x1ffffffff",
        "VexaDelta2,fw=1.2",
        "VexaDelta2@99999.1",
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(parseTestbedDeviceArgument(text, error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

} // namespace
} // namespace ORV::Emulation
