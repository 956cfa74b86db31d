// The native backend's sample rate on the Linux stack when the kernel's audio driver owns
// the audio interfaces: the rate comes from the device's own sound card (udev and
// /proc/asound, both on a umockdev testbed), never from another card, and setting it is
// left to the audio system. Runs under umockdev-wrapper.
#include "core/LogCapture.h"
#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"
#include "transport/usb/linux/LinuxUsbOs.h"

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using ::testing::HasSubstr;

std::shared_ptr<EmulatedVexaDevice> delta2(uint32_t location) {
    return std::make_shared<EmulatedVexaDevice>(*makeVexaProfile("VexaDelta2", std::nullopt, location));
}

OrvaneDeviceID identityOf(const EmulatedVexaDevice& device) {
    const auto& p = device.profile();
    return {p.vendorId, p.productId, p.serial};
}

// The message of the backend exception `call` throws; empty when it throws none.
template <class Call> std::string backendFailure(Call call) {
    try {
        call();
    } catch (const Exceptions::USBBackendException& e) {
        return e.what();
    }
    return {};
}

class AudioDriverSampleRateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UmockdevTestbed::preloadActive()) << "run under umockdev-wrapper";
        testbed = std::make_unique<UmockdevTestbed>();
    }
    void TearDown() override {
        backend.reset();
        testbed.reset();
        Pellix::InstallUsbOs(nullptr);
    }
    void open(const EmulatedVexaDevice& device) {
        backend = std::make_unique<OrvaneDevicePellixMacBackend>();
        ASSERT_FALSE(backend->enumerate(vexaFamilySet()).empty());
        backend->open(identityOf(device));
    }

    std::unique_ptr<UmockdevTestbed> testbed;
    std::unique_ptr<OrvaneDevicePellixMacBackend> backend;
    // Two devices of one model: the same vendor and product IDs, each with its sound card.
    std::shared_ptr<EmulatedVexaDevice> mine = delta2(0x01200000);
    std::shared_ptr<EmulatedVexaDevice> twin = delta2(0x01300000);
};

TEST_F(AudioDriverSampleRateTest, RateOfTheRunningStreamOnTheDevicesOwnCard) {
    testbed->plug(twin);
    testbed->plug(mine);
    ASSERT_TRUE(testbed->soundCard(*mine) && testbed->soundCard(*twin));
    EXPECT_NE(*testbed->soundCard(*mine), *testbed->soundCard(*twin));
    ASSERT_TRUE(testbed->setAudioStream(*twin, 44100));

    Testing::LogCapture log;
    open(*mine);
    unsigned rate = 0;
    // Nothing runs on this device's card: the rate is unknown, whatever the twin runs.
    EXPECT_EQ(backendFailure([&] { backend->getSampleRate(rate); }), "PELLIX: IN CTRL failed.");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_THAT(log.lines().back(), HasSubstr("no stream runs"));

    ASSERT_TRUE(testbed->setAudioStream(*mine, 48000));
    EXPECT_EQ(backend->getSampleRate(rate), 4);
    EXPECT_EQ(rate, 48000u);

    open(*twin);
    EXPECT_EQ(backend->getSampleRate(rate), 4);
    EXPECT_EQ(rate, 44100u);

    // Not one request reached a clock, and the audio driver stayed bound.
    EXPECT_EQ(mine->counters().sampleRateSets, 0u);
    EXPECT_EQ(testbed->counters(*mine).kernelDriverDetaches, 0u);
    EXPECT_EQ(testbed->counters(*twin).kernelDriverDetaches, 0u);
}

TEST_F(AudioDriverSampleRateTest, SettingTheRateIsLeftToTheAudioSystem) {
    testbed->plug(mine);
    ASSERT_TRUE(testbed->setAudioStream(*mine, 48000));
    Testing::LogCapture log;
    open(*mine);
    EXPECT_EQ(backendFailure([&] { backend->setSampleRate(96000); }), "PELLIX: OUT CTRL failed.");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_THAT(log.lines().back(), HasSubstr("the audio system sets the rate"));
    EXPECT_THAT(log.lines().back(), HasSubstr("clock.force-rate 96000"));
    EXPECT_EQ(mine->counters().sampleRateSets, 0u);
    EXPECT_EQ(testbed->counters(*mine).kernelDriverDetaches, 0u);
    // The session's vendor requests still work beside the audio driver.
    EXPECT_TRUE(backend->deviceInfo());
    OrvaneDeviceVersionPair version{};
    EXPECT_GT(backend->protoVersion(version), 0);
    EXPECT_EQ(version, mine->profile().apiVersion);
}

TEST_F(AudioDriverSampleRateTest, WithoutTheAudioDriverTheClockSourceAnswers) {
    UmockdevTestbed::DeviceOptions options;
    options.audioDriver = false;
    testbed->plug(mine, options);
    EXPECT_FALSE(testbed->soundCard(*mine));
    open(*mine);
    EXPECT_EQ(backend->setSampleRate(96000), 4);
    EXPECT_EQ(mine->sampleRate(), 96000u);
    unsigned rate = 0;
    EXPECT_EQ(backend->getSampleRate(rate), 4);
    EXPECT_EQ(rate, 96000u);
}

TEST_F(AudioDriverSampleRateTest, ProcRootCanBeMovedForTests) {
    testbed->plug(mine);
    const auto card = testbed->soundCard(*mine);
    ASSERT_TRUE(card);
    namespace fs = std::filesystem;
    const fs::path proc = fs::path(::testing::TempDir()) / ("asound-" + std::to_string(getpid()));
    const fs::path params =
        proc / "asound" / ("card" + std::to_string(*card)) / "pcm0p" / "sub0" / "hw_params";
    fs::create_directories(params.parent_path());
    std::ofstream(params) << "channels: 2\nrate: 32000 (32000/1)\n";
    Pellix::LinuxUsbOs::Options options;
    options.procRoot = proc.string();
    Pellix::InstallUsbOs(std::make_shared<Pellix::LinuxUsbOs>(options));

    open(*mine);
    unsigned rate = 0;
    EXPECT_EQ(backend->getSampleRate(rate), 4);
    EXPECT_EQ(rate, 32000u);
    fs::remove_all(proc);
}

} // namespace
