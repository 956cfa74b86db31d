/*
 * Checks parseTestbedDeviceArgument, which turns one --device value of the form
 * MODEL[@MAJOR.MINOR][,key=value...] into an optional device description and fills `error` when it
 * refuses the text. Accepted strings are checked field by field, including the DFU behaviour,
 * access and audio options. Refused strings must yield no value and a non-empty message.
 */
#include "tools/vexa-testbed/TestbedDeviceArgument.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ORV::Emulation {
namespace {

TEST(TestbedDeviceArgument, AcceptedForms) {
    std::string error;
    auto plain = parseTestbedDeviceArgument("VexaZeta", error);
    ASSERT_TRUE(plain.has_value()) << error;
    EXPECT_EQ(plain->model, "VexaZeta");
    // A bare model leaves every optional field empty and the mode at Application.
    EXPECT_FALSE(plain->version || plain->serial || plain->location || plain->firmware ||
                 plain->dfu);
    EXPECT_EQ(plain->mode, EmulatedDeviceMode::Application);

    auto full = parseTestbedDeviceArgument(
        "VexaDelta2@2.3,serial=AB-12,location=0x02130000,fw=1.4.17", error);
    ASSERT_TRUE(full.has_value()) << error;
    EXPECT_EQ(full->model, "VexaDelta2");
    EXPECT_EQ(full->version, (OrvaneDeviceVersionPair{2, 3}));
    EXPECT_EQ(full->serial, "AB-12");
    EXPECT_EQ(full->location, 0x02130000u);
    EXPECT_EQ(full->firmware, (OrvaneDeviceVersionTriple{1, 4, 17}));

    // The minor 20 stays 20 rather than being read as a fraction. A location without 0x is still
    // read as hex, so 1200000 becomes 0x01200000.
    auto twoDigitMinor = parseTestbedDeviceArgument("VexaZeta@1.20,location=1200000", error);
    ASSERT_TRUE(twoDigitMinor.has_value()) << error;
    EXPECT_EQ(twoDigitMinor->version, (OrvaneDeviceVersionPair{1, 20}));
    EXPECT_EQ(twoDigitMinor->location, 0x01200000u);

    // come-back=wrong-mode sets both comesBack and comesBackInWrongMode. error-at names a step:
    // manifestation gives an errorStep with no block, while a number, as in the last case below,
    // gives one with that block.
    auto dfu = parseTestbedDeviceArgument(
        "VexaAlpha,mode=dfu,tolerant=yes,will-detach=no,poll-timeout=250,busy-polls=3,"
        "replug-delay=2000,come-back=wrong-mode,error-at=manifestation,error-status=6,"
        "disconnect-at=12,installs=2.0.1",
        error);
    ASSERT_TRUE(dfu.has_value()) << error;
    EXPECT_EQ(dfu->mode, EmulatedDeviceMode::Dfu);
    ASSERT_TRUE(dfu->dfu.has_value());
    const EmulatedDfuBehaviour& b = *dfu->dfu;
    EXPECT_EQ(b.manifestationTolerant, true);
    EXPECT_EQ(b.willDetach, false);
    EXPECT_EQ(b.pollTimeoutMs, 250u);
    EXPECT_EQ(b.busyPolls, 3u);
    EXPECT_EQ(b.replugDelay, std::chrono::milliseconds(2000));
    EXPECT_TRUE(b.comesBack);
    EXPECT_TRUE(b.comesBackInWrongMode);
    ASSERT_TRUE(b.errorStep.has_value());
    EXPECT_FALSE(b.errorStep->block.has_value());
    EXPECT_EQ(b.errorStatus, 6);
    EXPECT_EQ(b.disconnectAtBlock, 12);
    EXPECT_EQ(b.installsVersion, (OrvaneDeviceVersionTriple{2, 0, 1}));

    // access=no marks the device inaccessible outright. access=250 leaves it accessible and sets
    // inaccessibleFor to 250 ms instead. audio-driver stays empty unless given.
    auto kernel = parseTestbedDeviceArgument("VexaZeta,access=no,stream-rate=48000", error);
    ASSERT_TRUE(kernel.has_value()) << error;
    EXPECT_TRUE(kernel->inaccessible);
    EXPECT_EQ(kernel->streamRate, 48000u);
    EXPECT_FALSE(kernel->audioDriver.has_value());
    auto moment = parseTestbedDeviceArgument("VexaZeta,access=250,audio-driver=no", error);
    ASSERT_TRUE(moment.has_value()) << error;
    EXPECT_FALSE(moment->inaccessible);
    EXPECT_EQ(moment->inaccessibleFor, std::chrono::milliseconds(250));
    EXPECT_EQ(moment->audioDriver, false);

    // DFU options on a device without mode=dfu still fill in its DFU behaviour.
    auto neverBack = parseTestbedDeviceArgument("VexaZeta,come-back=no,error-at=3", error);
    ASSERT_TRUE(neverBack.has_value()) << error;
    EXPECT_FALSE(neverBack->dfu->comesBack);
    EXPECT_EQ(neverBack->dfu->errorStep->block, 3);
}

TEST(TestbedDeviceArgument, RefusedForms) {
    // Besides grammar errors, the entries probe limits next to accepted values: 0 and 16 for
    // error-status against an accepted 6, 2^24 for poll-timeout, 65536 for disconnect-at, 600001
    // for access, a location over 32 bits, and audio-driver=no combined with a stream rate.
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
        "VexaDelta2,mode=boot",
        "VexaDelta2,tolerant=maybe",
        "VexaDelta2,poll-timeout=16777216",
        "VexaDelta2,busy-polls=-1",
        "VexaDelta2,come-back=later",
        "VexaDelta2,error-at=end",
        "VexaDelta2,error-status=0",
        "VexaDelta2,error-status=16",
        "VexaDelta2,disconnect-at=65536",
        "VexaDelta2,installs=1.2",
        "VexaDelta2,access=maybe",
        "VexaDelta2,access=600001",
        "VexaDelta2,audio-driver=1",
        "VexaDelta2,stream-rate=999",
        "VexaDelta2,audio-driver=no,stream-rate=48000",
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(parseTestbedDeviceArgument(text, error).has_value()) << text;
        // A refusal must always explain itself, so the caller has a message to print.
        EXPECT_FALSE(error.empty()) << text;
    }
}

} // namespace
} // namespace ORV::Emulation
