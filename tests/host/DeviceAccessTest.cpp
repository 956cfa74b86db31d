/*
 * Checks that devices of the family's vendor/product pairs whose device nodes cannot be opened are
 * found and explained. The fake sysfs tree is built under the test temp directory, and the probe
 * gets that root, the /dev/bus/usb root and a callback that decides whether a node opens, so no
 * real hardware or permissions are involved. The found devices then feed permissionAdvice and
 * permissionError, which must carry the same text plus the node, the node list and the fix as
 * detail fields.
 */
#include <VexaHost/DeviceAccess.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A sysfs tree of USB devices as the kernel lays it out, one attribute per file.
class FakeSysfs {
public:
    FakeSysfs() : root_(fs::path(::testing::TempDir()) / ("sysfs-" + std::to_string(getpid()))) {
        fs::create_directories(root_);
    }
    ~FakeSysfs() { fs::remove_all(root_); }

    // Writes each attribute as its own file, with a trailing newline as the kernel does. The
    // serial file is created only when a serial is given.
    void add(const std::string& name, const char* vid, const char* pid, int bus, int dev,
             const char* serial = nullptr) {
        const auto dir = root_ / name;
        fs::create_directories(dir);
        if (serial) {
            std::ofstream(dir / "serial") << serial << "\n";
        }
        std::ofstream(dir / "idVendor") << vid << "\n";
        std::ofstream(dir / "idProduct") << pid << "\n";
        std::ofstream(dir / "busnum") << bus << "\n";
        std::ofstream(dir / "devnum") << dev << "\n";
    }
    // A directory with no attribute files, which the scan must pass over.
    void addInterface(const std::string& name) { fs::create_directories(root_ / name); }

    std::string path() const { return root_.string(); }

private:
    fs::path root_;
};

TEST(DeviceAccess, FindsFamilyDevicesWhoseNodesCannotBeOpened) {
    FakeSysfs sysfs;
    const auto conf = ORV::vexaFamilySet();
    const auto& [vid, pid] = conf.pairs.front();
    char vidText[8];
    char pidText[8];
    std::snprintf(vidText, sizeof vidText, "%04x", vid);
    // When the first pair's product is 0xFFFF, the concrete product 0x0120 is written instead.
    std::snprintf(pidText, sizeof pidText, "%04x", pid == 0xFFFF ? 0x0120 : pid);
    sysfs.add("1-1", vidText, pidText, 1, 4, "SN 42"); // ours, no access
    sysfs.add("1-2", vidText, pidText, 1, 5);          // ours, accessible
    sysfs.add("1-3", "1d6b", "0002", 1, 6);            // another vendor's, no access
    sysfs.addInterface("1-1:1.0");                     // interfaces carry no identity

    // Node paths come from busnum and devnum, zero-padded to three digits: bus 1, dev 4 gives
    // /dev/bus/usb/001/004.
    const std::set<std::string> denied{"/dev/bus/usb/001/004", "/dev/bus/usb/001/006"};
    vexa::host::DeviceAccessProbe probe{
        sysfs.path(), "/dev/bus/usb", [&](const std::string& node) { return !denied.count(node); }};
    const auto found = vexa::host::familyDevicesWithoutAccess(conf, probe);
    // Only 1-1 qualifies: 1-2 opens, 1-3 is outside the family, and 1-1:1.0 has no identity files.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].node, "/dev/bus/usb/001/004");
    EXPECT_EQ(found[0].vid, vid);
    EXPECT_EQ(found[0].serial, "SN 42"); // the whole line: serials may hold spaces

    const auto advice = vexa::host::permissionAdvice(found);
    EXPECT_THAT(advice, ::testing::HasSubstr("/dev/bus/usb/001/004"));
    EXPECT_THAT(advice, ::testing::HasSubstr("70-vexaapi.rules"));
    EXPECT_THAT(advice, ::testing::HasSubstr("udevadm control --reload"));
    EXPECT_THAT(advice, ::testing::HasSubstr("no permission to open"));
    // The error every front end reports: its code, the node and the fix as fields.
    const auto error = vexa::host::permissionError(found);
    EXPECT_EQ(error.code(), vexa::host::ErrorCode::PermissionDenied);
    EXPECT_EQ(error.what(), advice);
    EXPECT_EQ(error.details()["node"], "/dev/bus/usb/001/004");
    EXPECT_EQ(error.details()["nodes"], nlohmann::json::array({"/dev/bus/usb/001/004"}));
    EXPECT_EQ(error.details()["hint"], vexa::host::permissionFix());

    // A sysfs root that does not exist yields an empty list, not an error.
    probe.sysfsDevices = sysfs.path() + "/missing";
    EXPECT_TRUE(vexa::host::familyDevicesWithoutAccess(conf, probe).empty());
}

} // namespace
