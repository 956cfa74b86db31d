/*
 * Checks the status-code tables behind TStatusStringA and TStatusFromErrno. Named codes from the
 * family's blocks and from the operating system come back by name, and their neighbours come back
 * as "unknown". errno values map into the family's Linux block, and no two codes in the scanned
 * blocks share a name. Codes are written as uint32_t and converted to int because that is what
 * TStatusStringA takes, and std::hex makes a failure print the code in hex.
 */
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>

namespace Pellix {
namespace {

struct Expected {
    uint32_t status;
    const char* name;
};

TEST(TStatusStringTest, FamilyCodesByName) {
    const Expected cases[] = {
        {0, "TSTATUS_SUCCESS"},
        {0xE3FF8001, "TSTATUS_FAILED"},
        {0xE3FF8009, "TSTATUS_PENDING"},
        {0xE3FF8020, "TSTATUS_NO_MEMORY"},
        {0xE3FF8024, "TSTATUS_NO_DATA"},
        {0xE3FF8033, "TSTATUS_NOT_OPENED"},
        {0xE3FF8038, "TSTATUS_NOT_PRESENT"},
        {0xE3FF8040, "TSTATUS_INVALID_IOCTL"},
        {0xE3FF804A, "TSTATUS_INVALID_DEVICE_CONFIG"},
        {0xE3FF8050, "TSTATUS_INVALID_DESCRIPTOR"},
        {0xE3FF8055, "TSTATUS_INVALID_EP_INTERVAL"},
        {0xE3FF8060, "TSTATUS_VERSION_MISMATCH"},
        {0xE3FF8064, "TSTATUS_UNEXPECTED_DEVICE_RESPONSE"},
        {0xE3FF8070, "TSTATUS_ENUM_REQUIRED"},
        {0xE3FF8074, "TSTATUS_BUFFER_TOO_SMALL"},
        {0xE3FF8080, "TSTATUS_REGISTRY_ACCESS_FAILED"},
        {0xE3FF8085, "TSTATUS_ALREADY_OPEN"},
        {0xE3FF8090, "TSTATUS_OPEN_FILE_FAILED"},
        {0xE3FF8092, "TSTATUS_WRITE_FILE_FAILED"},
        {0xE3FF9007, "TSTATUS_NO_IMAGE_LOADED"},
        {0xE3FF9100, "TSTATUS_DFU_STATE_ERROR"},
        {0xE3FFB001, "TSTATUS_LINUX_EPERM"},
        {0xE3FFB00A, "TSTATUS_LINUX_ECHILD"},
        {0xE3FFB00C, "TSTATUS_LINUX_ENOMEM"},
        {0xE3FFB010, "TSTATUS_LINUX_EBUSY"},
        {0xE3FFB023, "TSTATUS_LINUX_EAGAIN"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(TStatusStringA(static_cast<int>(c.status)), c.name) << std::hex << c.status;
    }
}

// These codes sit outside the family's 0xE3FF prefix, so the lookup must also cover tables for the
// operating system's own values.
TEST(TStatusStringTest, OperatingSystemCodes) {
    const Expected cases[] = {
        {0xE00002BC, "general error"},
        {0xE00002D6, "I/O timeout"},
        {0xE00002E7, "data underrun"},
        {0xE00002E8, "data overrun"},
        {0xE00002C0, "no such device"},
        {0xE00002C1, "privilege violation"},
        {0xE00002D5, "device is busy"},
        {0xE00002ED, "device not responding"},
        {0xE00002F0, "data was not found"},
        {0xE000404F, "kIOUSBPipeStalled"},
        {0xE0004051, "kIOUSBTransactionTimeout"},
        {0xE0004001, "kIOUSBCRCErr"},
        {0xE0004061, "kIOUSBUnknownPipeErr"},
        {0x77686174, "kAudioHardwareUnspecifiedError"}, // 'what'
        {0x73746F70, "kAudioHardwareNotRunningError"},  // 'stop'
        {0x21686F67, "kAudioDevicePermissionsError"},   // '!hog'
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(TStatusStringA(static_cast<int>(c.status)), c.name) << std::hex << c.status;
    }
}

// Each value sits beside a named one, such as 0xE3FF8025 right after TSTATUS_NO_DATA at
// 0xE3FF8024, so a lookup that matched ranges instead of exact values would fail here.
TEST(TStatusStringTest, UnnamedValuesAreUnknown) {
    const uint32_t unknown[] = {
        0xE3FF8000, // block base
        0xE3FF800A, // one past the first block
        0xE3FF8025, 0xE3FF8039, 0xE3FF804B, 0xE3FF8056, 0xE3FF8065, 0xE3FF8075, 0xE3FF8086,
        0xE3FF8093, 0xE3FF9006, 0xE3FF9008, 0xE3FF9101, 0xE3FF9105, // DFU errors carry the device
                                                                    // status; only the base is
                                                                    // named
        0xE3FFB000, 0xE3FFB00B,                                     // errno 11 has no name
        0xE3FFB024,                                                 // past EAGAIN
        0xE00002BB, 0xE00002CB, 0xE00002DC, 0xE00002F1, 0xE0004000, 0xE0004062, 0x00000001,
        0xFFFFFFFF,
    };
    for (uint32_t status : unknown) {
        EXPECT_STREQ(TStatusStringA(static_cast<int>(status)), "unknown") << std::hex << status;
    }
}

// EBUSY is 16 on Linux, so it lands at the Linux block base 0xE3FFB000 plus 0x10.
TEST(TStatusStringTest, PosixErrorsMapIntoTheFamily) {
    EXPECT_EQ(TStatusFromErrno(0), TSTATUS_SUCCESS);
    EXPECT_EQ(TStatusFromErrno(EBUSY), 0xE3FFB010u);
    EXPECT_EQ(TStatusFromErrno(EBUSY), TSTATUS_LINUX_EBUSY);
    EXPECT_EQ(TStatusFromErrno(ERANGE), TSTATUS_LINUX_ERANGE);

    // Every error a primitive reports is named for what it is: Linux numbers EAGAIN 11 and
    // EDEADLK 35, the family the other way round.
    const struct {
        int error;
        const char* name;
    } named[] = {
        {EPERM, "TSTATUS_LINUX_EPERM"},   {EINTR, "TSTATUS_LINUX_EINTR"},
        {ENOMEM, "TSTATUS_LINUX_ENOMEM"}, {EINVAL, "TSTATUS_LINUX_EINVAL"},
        {EAGAIN, "TSTATUS_LINUX_EAGAIN"}, {EDEADLK, "unknown"},
        {ETIMEDOUT, "unknown"},
    };
    for (const auto& c : named) {
        EXPECT_STREQ(TStatusStringA(static_cast<int>(TStatusFromErrno(c.error))), c.name)
            << c.error;
    }
    // EAGAIN goes to the family's own EAGAIN code rather than to base plus 11. EDEADLK lands on
    // base plus 11, 0xE3FFB00B, which has no name, and that is why EDEADLK reads as "unknown" in
    // the table above.
    EXPECT_EQ(TStatusFromErrno(EAGAIN), TSTATUS_LINUX_EAGAIN);
    EXPECT_EQ(TStatusFromErrno(EDEADLK), 0xE3FFB00Bu);
}

TEST(TStatusStringTest, NamesAreDistinct) {
    // A copy-paste slip in the tables would give two codes the same name.
    std::set<std::string> names;
    size_t named = 0;
    // Each block is scanned for 0x200 codes from its base, for example 0xE3FF8000 through
    // 0xE3FF81FF; names outside these windows are not compared.
    for (uint32_t block : {0xE3FF8000u, 0xE3FF9000u, 0xE3FFB000u, 0xE0000200u, 0xE0004000u}) {
        for (uint32_t status = block; status < block + 0x200; ++status) {
            const std::string name = TStatusStringA(static_cast<int>(status));
            if (name != "unknown") {
                ++named;
                EXPECT_TRUE(names.insert(name).second) << name;
            }
        }
    }
    // Every named code was offered to the set, so its size equals the count only when no name
    // repeated.
    EXPECT_EQ(names.size(), named);
}

} // namespace
} // namespace Pellix
