/*
 * Exercises OrvaneDeviceDummyBackend, a simulated device that keeps message bytes in memory.
 * Before open it holds nothing, reports protocol 1.1 and a default identity. Open with a listed
 * identity builds the memory, including a version message that carries the API version and serial.
 * Reads and writes then copy at most each message's catalogue size. Close keeps the memory and a
 * second open rebuilds it, and the verbosity level in force when the backend is constructed
 * decides whether writes print the parameters they changed. Every access goes through a
 * TestMessage built from a message id and a body.
 */
#include "transport/TestMessage.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <string>

namespace ORV {
namespace {

using Testing::TestMessage;

// VexaDelta2 2.3: "/version" is message 0 (117 bytes, serial at 35), "/output" message 5
// (2 bytes), "/trigger" message 3 (write-only).
const OrvaneDeviceID kDelta23{0xFFFE, 0x1083, "DUM_DEL_v2.3"};

// Copies n bytes from offset and cuts them at the first NUL, so a zero-padded text field compares
// equal to its plain string; offset + n must lie within bytes. With no NUL, find returns npos and
// substr keeps all n bytes.
std::string textAt(const std::vector<uint8_t>& bytes, size_t offset, size_t n) {
    std::string s(bytes.begin() + offset, bytes.begin() + offset + n);
    return s.substr(0, s.find('\0'));
}

// Before open, read and write both return 0 and leave the body as it was ({7, 7}). protoVersion
// returns 0 but still sets 1.1, and deviceInfo yields an identity with vendor 0 and an empty
// serial. Closing a backend that was never opened returns false.
TEST(DummyBackend, BeforeOpenItHoldsNothingAndReportsVersionOneDotOne) {
    OrvaneDeviceDummyBackend backend;
    TestMessage msg(5, 2, {7, 7});

    EXPECT_EQ(backend.read(msg), 0);
    EXPECT_EQ(backend.write(msg), 0);
    EXPECT_EQ(msg.body(), (std::vector<uint8_t>{7, 7}));
    OrvaneDeviceVersionPair version{};
    EXPECT_EQ(backend.protoVersion(version), 0);
    EXPECT_EQ(version, (OrvaneDeviceVersionPair{1, 1}));

    const auto info = backend.deviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vid, 0);
    EXPECT_EQ(info->serialNumber, "");
    EXPECT_EQ(info->manufacturer, "Orvane");
    EXPECT_EQ(info->product, "DummyDevice");
    EXPECT_FALSE(backend.inDFU());
    EXPECT_FALSE(backend.close());
}

// Each of these calls throws NotSupportedInBackend instead of returning a code, whatever arguments
// it is given, firmware download and DFU reset included.
TEST(DummyBackend, HardwareOperationsAreNotSupported) {
    OrvaneDeviceDummyBackend backend;
    unsigned int value = 0;
    std::atomic<int> progress{0};
    EXPECT_THROW(backend.setSampleRate(48000), Exceptions::NotSupportedInBackend);
    EXPECT_THROW(backend.getSampleRate(value), Exceptions::NotSupportedInBackend);
    EXPECT_THROW(backend.setBufferSize(64), Exceptions::NotSupportedInBackend);
    EXPECT_THROW(backend.getBufferSize(value), Exceptions::NotSupportedInBackend);
    EXPECT_THROW(backend.doFWDownload(kDelta23, {}, {}, progress, {}),
                 Exceptions::NotSupportedInBackend);
    EXPECT_THROW(backend.dfuReset(true, false), Exceptions::NotSupportedInBackend);
}

TEST(DummyBackend, OpenBuildsTheMemoryWithVersionAndSerial) {
    OrvaneDeviceDummyBackend backend;
    ASSERT_EQ(backend.open(kDelta23), 0);

    // The body is prefilled with 0xEE so that any byte the read failed to set would show; the read
    // returns and fills all 117 bytes.
    TestMessage version(0, 2, std::vector<uint8_t>(117, 0xEE));
    EXPECT_EQ(backend.read(version), 117);
    // The first two bytes hold the API version, major then minor, which here comes from the
    // identity as 2.3.
    EXPECT_EQ(version.body()[0], 2);
    EXPECT_EQ(version.body()[1], 3);
    EXPECT_EQ(version.body()[5], 0); // firmware version reads zero
    EXPECT_EQ(textAt(version.body(), 35, 18), "DUM_DEL_v2.3");

    const auto info = backend.deviceInfo();
    EXPECT_EQ(info->vid, 0xFFFE);
    EXPECT_EQ(info->pid, 0x1083);
    EXPECT_EQ(info->serialNumber, "DUM_DEL_v2.3");
    // deviceInfo reports API 2.3, while release and firmware versions read 1.0.0 even though the
    // firmware byte in memory is zero.
    EXPECT_EQ(info->apiVersion, (OrvaneDeviceVersionPair{2, 3}));
    EXPECT_EQ(info->releaseNumber, (OrvaneDeviceVersionTriple{1, 0, 0}));
    EXPECT_EQ(info->fwVersion, (OrvaneDeviceVersionTriple{1, 0, 0}));
    OrvaneDeviceVersionPair proto{};
    backend.protoVersion(proto);
    EXPECT_EQ(proto, (OrvaneDeviceVersionPair{2, 3}));
}

// The pid packs kind << 12 | major << 6 | minor. 0x1FFF is only an alias, 0xFFFD is a foreign
// vendor, 0x1084 is the unlisted 2.4 of kind 1, and 0x5083 is kind 5. Each open returns -1 and
// leaves the serial empty.
TEST(DummyBackend, IdentitiesThatAreNotListedVersionsDoNotOpenAndChangeNothing) {
    OrvaneDeviceDummyBackend backend;
    for (const OrvaneDeviceID& id :
         {OrvaneDeviceID{0xFFFE, 0x1FFF, "alias"}, OrvaneDeviceID{0xFFFD, 0x1083, "vendor"},
          OrvaneDeviceID{0xFFFE, 0x1084, "version"}, OrvaneDeviceID{0xFFFE, 0x5083, "kind"}}) {
        EXPECT_EQ(backend.open(id), -1) << id;
        EXPECT_EQ(backend.deviceInfo()->serialNumber, "");
    }

    // A failed open after a successful one keeps the device that is already open, so its serial
    // and protocol stay those of 2.3.
    ASSERT_EQ(backend.open(kDelta23), 0);
    EXPECT_EQ(backend.open({0xFFFE, 0x0FFF, "alias"}), -1);
    EXPECT_EQ(backend.deviceInfo()->serialNumber, "DUM_DEL_v2.3");
    OrvaneDeviceVersionPair proto{};
    backend.protoVersion(proto);
    EXPECT_EQ(proto, (OrvaneDeviceVersionPair{2, 3}));
}

TEST(DummyBackend, WritesLandInTheMemoryUpToTheMessageSize) {
    OrvaneDeviceDummyBackend backend;
    ASSERT_EQ(backend.open(kDelta23), 0);

    TestMessage longer(5, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // "/output" is 2 bytes long, so a 10-byte write stores only bytes 1 and 2 and returns 2.
    EXPECT_EQ(backend.write(longer), 2);

    TestMessage readBack(5, 2, std::vector<uint8_t>(4, 0xEE));
    // The read also returns 2 and fills only the first two bytes of the 4-byte body, so the
    // trailing 0xEE bytes survive.
    EXPECT_EQ(backend.read(readBack), 2);
    EXPECT_EQ(readBack.body(), (std::vector<uint8_t>{1, 2, 0xEE, 0xEE}));

    TestMessage trigger(3, 2, std::vector<uint8_t>(12, 1));
    EXPECT_EQ(backend.write(trigger), 0); // write-only: dropped
    // Reading the write-only message returns 0 too. So does any access to an id the catalogue
    // lacks, such as 0x7F.
    EXPECT_EQ(backend.read(trigger), 0);
    TestMessage unknown(0x7F, 2, {1});
    EXPECT_EQ(backend.write(unknown), 0);
    EXPECT_EQ(backend.read(unknown), 0);
}

TEST(DummyBackend, CloseKeepsTheMemoryAndReopenStartsAfresh) {
    OrvaneDeviceDummyBackend backend;
    ASSERT_EQ(backend.open(kDelta23), 0);
    TestMessage output(5, 2, {0x11, 0x22});
    backend.write(output);

    backend.close();
    TestMessage afterClose(5, 2, {0, 0});
    // After close, reads still return the bytes written before it.
    EXPECT_EQ(backend.read(afterClose), 2);
    EXPECT_EQ(afterClose.body(), (std::vector<uint8_t>{0x11, 0x22}));

    // A second open rebuilds the memory, so "/output" reads as zeros again.
    ASSERT_EQ(backend.open(kDelta23), 0);
    TestMessage afterReopen(5, 2, {0xEE, 0xEE});
    EXPECT_EQ(backend.read(afterReopen), 2);
    EXPECT_EQ(afterReopen.body(), (std::vector<uint8_t>{0, 0}));
}

// Saves the global verbosity level on construction and restores it on destruction, so a test that
// raises the level leaves later tests at the old one.
class VerbosityLevel {
public:
    explicit VerbosityLevel(uint32_t level) : previous_(vexaapi_getVerbosityLevel()) {
        vexaapi_setVerbosityLevel(level);
    }
    ~VerbosityLevel() { vexaapi_setVerbosityLevel(previous_); }

private:
    uint32_t previous_;
};

// One backend is created while the level is 1. The other is created at the previous level and then
// used while the level is 1; it prints nothing, because only the level at construction matters.
TEST(DummyBackend, VerboseWhenTheVerbosityLevelWasSetAtCreation) {
    std::unique_ptr<OrvaneDeviceDummyBackend> verbose;
    {
        VerbosityLevel level(1);
        verbose = std::make_unique<OrvaneDeviceDummyBackend>();
    }
    OrvaneDeviceDummyBackend quiet;
    {
        VerbosityLevel level(1); // only the level at creation counts
        ASSERT_EQ(quiet.open(kDelta23), 0);
        testing::internal::CaptureStdout();
        TestMessage output(5, 2, {0xFF, 0xFF});
        quiet.write(output);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }

    testing::internal::CaptureStdout();
    TestMessage beforeOpen(5, 2, {0, 0});
    // Even before open, the verbose backend prints the header line for a write, with no parameter
    // lines after it.
    verbose->write(beforeOpen);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DummyDeviceBackend write:\n");

    ASSERT_EQ(verbose->open(kDelta23), 0);
    // Only the parameters this write changed are printed, each on a line of its own.
    TestMessage output(5, 2, {0x00, 0x00});
    testing::internal::CaptureStdout();
    verbose->write(output);
    // The open memory is already zero, so writing zeros changes nothing and only the header is
    // printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DummyDeviceBackend write:\n");

    // Setting the second byte changes only the parameter printed as headphone1 mute. Volume is
    // unchanged, so it must not appear in the output.
    output.data()[1] = 0xFF;
    testing::internal::CaptureStdout();
    verbose->write(output);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("DummyDeviceBackend write:\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("/output/headphone1/mute: true\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("/output/headphone1/volume"), std::string::npos) << printed;
}

} // namespace
} // namespace ORV
