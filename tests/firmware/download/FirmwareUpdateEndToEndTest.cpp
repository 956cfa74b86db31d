// A host updates the firmware of the family's emulated devices the way it would on real
// hardware: it finds the device through the manager, loads the firmware file, checks it,
// downloads in the background while it watches the progress, and after a refresh finds the
// device back with the new firmware, through the external DFU library and through the
// library's own engine.
#include "firmware/qddfu/QDDFUBackendFixture.h"
#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace QdTest {
namespace {

using namespace ORV;
using namespace ORV::Emulation;
using DeviceList = std::list<std::shared_ptr<OrvaneDevice>>;

// One row of the update matrix. Its name is used for printing and as the gtest name suffix, and
// fallback is handed to setFWDownloadFallback before the download.
struct UpdateCase {
    const char* name;
    const char* model;
    bool fallback;
    bool legacy; // stays in DFU mode afterwards
};

// Lets gtest print the case by its name in messages, instead of a byte dump of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.name;
}

// Shared base of the update tests. Each test writes its firmware into its own scratch file, and
// TearDown removes that file before the fixture's own teardown runs.
class FirmwareUpdateEndToEndTest : public QDDFUBackendFixture {
protected:
    void TearDown() override {
        // Removing a path that was never written returns false rather than throwing, so a test
        // that stops before writing its file still tears down.
        std::filesystem::remove(file_);
        QDDFUBackendFixture::TearDown();
    }

    // The device list of a host that starts afresh.
    DeviceList refreshed(const OrvaneDeviceConf& conf) {
        // A new manager on each call, so nothing found by an earlier refresh carries over, as for
        // a host that starts afresh. The added and removed lists are never checked.
        OrvaneDeviceManager manager(conf);
        DeviceList list;
        std::vector<OrvaneDeviceID> added, removed;
        // A failed refresh is recorded as a test failure, but the list is still returned so the
        // caller's size assertion reports what was found.
        EXPECT_TRUE(manager.refresh(list, added, removed));
        return list;
    }

    // A firmware file for vid/pid with `version`, loaded as a host does.
    OrvaneDeviceFWHolder firmwareFile(uint16_t vid, uint16_t pid,
                                      OrvaneDeviceVersionTriple version) {
        // A 10'000-byte image built for the given vid, pid and version.
        const auto bytes = makeFirmwareImage(vid, pid, version, 10'000, version.minor);
        // The temporary ofstream is closed, and its data flushed, at the end of this statement,
        // before the holder opens the file.
        std::ofstream(file_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // The holder is built from the path, as a host loads a file. The test's fw.version
        // expectation checks that the version written into the image is the one read back.
        return OrvaneDeviceFWHolder(file_.string());
    }

    // Runs the background download while this thread watches the progress.
    int downloadWatching(OrvaneDevice& device, const OrvaneDeviceFWHolder& fw,
                         std::vector<int>& seen) {
        // Lives on this frame until get() returns, so the counter outlasts the download that
        // writes it.
        std::atomic<int> progress{0};
        auto done = device.doAsyncFWDownload(fw, progress);
        // Polls every millisecond and records a value only when it differs from the last one
        // recorded. For example, reads of 0, 0, 40, 40, 100 are stored as 0, 40, 100.
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (seen.empty() || seen.back() != progress.load()) {
                seen.push_back(progress.load());
            }
        }
        // get() rethrows a download failure to the caller. On success the final counter is
        // appended afterwards, so seen always ends with the value left once the download is done.
        const int result = done.get();
        seen.push_back(progress.load());
        return result;
    }

    // Produces vexa-fw-<process id>-<test name>.bin in the temp directory, so concurrent test
    // processes and different tests do not share a file.
    static std::filesystem::path scratchFile() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterized test names contain '/', as in
        // HostUpdatesAndFindsTheDeviceBack/SecondGenerationThroughTheLibrary. Replacing it keeps
        // the name a single path component.
        std::replace(name.begin(), name.end(), '/', '-');
        return std::filesystem::temp_directory_path() /
               ("vexa-fw-" + std::to_string(::getpid()) + "-" + name + ".bin");
    }

    // Initialised once per fixture instance, that is once per test, while the current test info is
    // already set.
    const std::filesystem::path file_ = scratchFile();
};

class FirmwareUpdateCaseTest : public FirmwareUpdateEndToEndTest,
                               public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(FirmwareUpdateCaseTest, HostUpdatesAndFindsTheDeviceBack) {
    const UpdateCase& c = GetParam();
    auto emulated = makeEmulatedVexaDevice(c.model, std::nullopt, 0x01300000);
    if (c.legacy) {
        // Left alone after manifestation, a first-generation boot loader waits in DFU mode.
        EmulatedDfuBehaviour stays;
        stays.willDetach = false;
        setEmulatedDfuBehaviour(*emulated, stays);
    }
    bus->plug(emulated);
    const OrvaneDeviceConf& family = vexaFamilySet();

    DeviceList list = refreshed(family);
    ASSERT_EQ(list.size(), 1u);
    auto device = list.front();
    const OrvaneDeviceID id = device->deviceId();
    const OrvaneDeviceVersionTriple before = device->deviceInfo()->fwVersion;
    // The major version is raised by one, so the file is newer than what the device runs and
    // isFWUpdateNecessary must accept it.
    const OrvaneDeviceVersionTriple newer{static_cast<uint16_t>(before.major + 1), 4, 2};

    const OrvaneDeviceFWHolder fw = firmwareFile(id.vid, id.pid, newer);
    EXPECT_EQ(fw.version, newer);
    EXPECT_TRUE(device->isFWForMe(fw));
    EXPECT_TRUE(device->isFWUpdateNecessary(fw));
    // The same vid with another pid must be rejected as firmware for this device.
    EXPECT_FALSE(device->isFWForMe(firmwareFile(id.vid, 0x7777, newer)));

    device->setFWDownloadFallback(c.fallback);
    std::vector<int> seen;
    EXPECT_EQ(downloadWatching(*device, fw, seen), 1);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(emulatedDownloadedImage(*emulated), fw.image);
    // The external library's StartUpgrade appears in the call log only on the library path, so the
    // log is empty exactly when the fallback was chosen.
    EXPECT_EQ(calls({"QDDFU_StartUpgrade"}).empty(), c.fallback);
    // The download closed the device.
    EXPECT_THROW(device->isFWUpdateNecessary(fw), std::runtime_error);

    list = refreshed(family);
    ASSERT_EQ(list.size(), 1u);
    const auto info = list.front()->deviceInfo();
    ASSERT_TRUE(info);
    // A first-generation device stays in DFU mode after the update. Its new version is therefore
    // checked on the emulation rather than through deviceInfo.
    if (c.legacy) {
        EXPECT_TRUE(info->inDFU);
        EXPECT_EQ(emulatedDeviceMode(*emulated), EmulatedDeviceMode::Dfu);
        EXPECT_EQ(emulatedInstalledFirmwareVersion(*emulated), newer);
    } else {
        EXPECT_FALSE(info->inDFU);
        EXPECT_EQ(list.front()->deviceId(), id);
        EXPECT_EQ(info->fwVersion, newer);
        EXPECT_FALSE(list.front()->isFWUpdateNecessary(fw));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FirmwareUpdateCaseTest,
    ::testing::Values(UpdateCase{"SecondGenerationThroughTheLibrary", "VexaDelta2", false, false},
                      UpdateCase{"SecondGenerationThroughTheFallback", "VexaDelta2", true, false},
                      UpdateCase{"FirstGenerationThroughTheLibrary", "VexaBeta", false, true},
                      UpdateCase{"FirstGenerationThroughTheFallback", "VexaBeta", true, true}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

// message is the exact text the download's exception must carry on that path.
struct FailureCase {
    const char* name;
    bool fallback;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareUpdateFailureTest : public FirmwareUpdateEndToEndTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

// The device fails its download halfway; the host sees the text through the future, finds
// the device in DFU mode and updates it there.
TEST_P(FirmwareUpdateFailureTest, FailureComesThroughTheFutureAndASecondAttemptSucceeds) {
    const FailureCase& c = GetParam();
    auto emulated = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 0x01400000);
    EmulatedDfuBehaviour failing;
    // The emulated device reports an error at block 1, so the download fails partway through.
    failing.errorStep = EmulatedDfuBehaviour::Step::atBlock(1);
    setEmulatedDfuBehaviour(*emulated, failing);
    bus->plug(emulated);
    const OrvaneDeviceConf& family = vexaFamilySet();

    DeviceList list = refreshed(family);
    ASSERT_EQ(list.size(), 1u);
    const OrvaneDeviceID id = list.front()->deviceId();
    const OrvaneDeviceVersionTriple newer{77, 1, 0};
    const OrvaneDeviceFWHolder fw = firmwareFile(id.vid, id.pid, newer);
    list.front()->setFWDownloadFallback(c.fallback);

    std::atomic<int> progress{0};
    auto failed = list.front()->doAsyncFWDownload(fw, progress);
    try {
        failed.get();
        ADD_FAILURE() << "download went through";
    } catch (const Exceptions::USBBackendException& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    // Progress below 100 shows the failure came before the download finished.
    EXPECT_LT(progress.load(), 100);

    // Clearing the behaviour lets the second attempt succeed. The refresh must then find the
    // device still in DFU mode, where the failed attempt left it.
    setEmulatedDfuBehaviour(*emulated, {});
    list = refreshed(family);
    ASSERT_EQ(list.size(), 1u);
    auto inDfu = list.front();
    ASSERT_TRUE(inDfu->deviceInfo()->inDFU);
    inDfu->setFWDownloadFallback(c.fallback);
    // The second attempt uses the synchronous download, on the DFU-mode device found by the
    // refresh.
    EXPECT_TRUE(inDfu->doFWDownload(fw));

    list = refreshed(family);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->deviceId(), id);
    EXPECT_EQ(list.front()->deviceInfo()->fwVersion, newer);
}

// The library path's text carries the status and the errVERIFY the device reported. The fallback
// path ends in its one generic text.
INSTANTIATE_TEST_SUITE_P(
    Paths, FirmwareUpdateFailureTest,
    ::testing::Values(FailureCase{"ThroughTheLibrary", false,
                                  "QDDFU GetUpgradeStatus error -469790457, (device reported "
                                  "errVERIFY)"},
                      FailureCase{"ThroughTheFallback", true, "PELLIX: FW download failed."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace QdTest
