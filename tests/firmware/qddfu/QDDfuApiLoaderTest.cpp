/*
 * Loads the substitute library, or a variant built without one group of functions, through
 * QDDfuApi::LoadByName after making it report a chosen API version. Each case checks the returned
 * status and which version-dependent function groups end up set. Groups above the reported version
 * must stay unset even when the file has them. A failed load, and Unload after a successful one,
 * must leave nothing loaded and no pointer set. Two separate tests cover a missing file and
 * IsApiVersionEqualOrGreater against packed version numbers.
 */
#include "firmware/QDDfuApi.h"
#include "firmware/qddfu/SubstituteLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Pellix;

// Which of the version-dependent groups a loaded table holds.
struct Groups {
    // Each flag is true only when every function of that group is set.
    bool v114;
    bool v116;
    bool v117;
};

Groups groupsOf(const QDDfuApi& api) {
    return {api.QDDFU_InterfaceVendorInRequest != nullptr &&
                api.QDDFU_InterfaceVendorOutRequest != nullptr,
            api.QDDFU_StartReadout != nullptr && api.QDDFU_GetReadoutStatus != nullptr &&
                api.QDDFU_FinishReadout != nullptr && api.QDDFU_StoreFirmwareInBuffer != nullptr,
            api.QDDFU_GetTargetImagePropertyUint != nullptr &&
                api.QDDFU_GetTargetImagePropertyUint64 != nullptr &&
                api.QDDFU_GetTargetImagePropertyString != nullptr};
}

// Samples base functions and a member of each group, so that a cleared table gives false.
bool anyPointerSet(const QDDfuApi& api) {
    const Groups g = groupsOf(api);
    return api.QDDFU_GetApiVersion || api.QDDFU_CheckApiVersion || api.QDDFU_GetErrorText ||
           api.QDDFU_OpenDevice || api.QDDFU_UnregisterDeviceChangeCallback || g.v114 || g.v116 ||
           g.v117 || api.QDDFU_InterfaceVendorInRequest || api.QDDFU_StartReadout ||
           api.QDDFU_GetTargetImagePropertyUint;
}

struct LoadCase {
    const char* name;
    // The variant names the file libqdusbdfuapi_no_<variant>.so in QDDFU_VARIANTS_DIR.
    const char* variant; // nullptr: the complete library
    uint32_t major;
    uint32_t minor;
    // Passed to setApiVersion: whether the library reports itself able to serve a newer requested
    // version.
    bool acceptsNewer;
    // Passed to LoadByName: whether the loader asks the library to check its version.
    bool checkVersion;
    TSTATUS expected;
    // Compared only when `expected` is TSTATUS_SUCCESS.
    Groups groups; // on success
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

std::string libraryPath(const LoadCase& c) {
    if (c.variant == nullptr) {
        return QDDFU_SUBSTITUTE_PATH;
    }
    return std::string(QDDFU_VARIANTS_DIR) + "/libqdusbdfuapi_no_" + c.variant + ".so";
}

class QDDfuApiLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(QDDfuApiLoadTest, LoadsWhatTheVersionPromises) {
    const LoadCase& c = GetParam();
    const std::string path = libraryPath(c);
    // The library is opened at the same path the loader will use, so the version set here is the
    // one the loader sees.
    QdTest::SubstituteLibrary library(path);
    library.reset();
    library.setApiVersion(c.major, c.minor, c.acceptsNewer);

    QDDfuApi api;
    // Every case asks for version 1.17.
    EXPECT_EQ(api.LoadByName(path.c_str(), c.checkVersion, 1, 17), c.expected);
    if (c.expected != TSTATUS_SUCCESS) {
        EXPECT_FALSE(api.IsDynlibLoaded());
        EXPECT_FALSE(anyPointerSet(api));
        return;
    }
    // The loaded version packs major into the high 16 bits and minor into the low ones: 1.17 is
    // 0x00010011.
    EXPECT_EQ(api.apiVersion, (c.major << 16) | c.minor);
    EXPECT_NE(api.QDDFU_GetErrorText, nullptr);
    EXPECT_NE(api.QDDFU_OpenDevice, nullptr);
    EXPECT_NE(api.QDDFU_UnregisterDeviceChangeCallback, nullptr);
    const Groups g = groupsOf(api);
    EXPECT_EQ(g.v114, c.groups.v114);
    EXPECT_EQ(g.v116, c.groups.v116);
    EXPECT_EQ(g.v117, c.groups.v117);
    // Older libraries leave the newer functions unset, even where the file has them.
    if (!c.groups.v114) {
        EXPECT_EQ(api.QDDFU_InterfaceVendorInRequest, nullptr);
    }
    if (!c.groups.v116) {
        EXPECT_EQ(api.QDDFU_StartReadout, nullptr);
    }
    if (!c.groups.v117) {
        EXPECT_EQ(api.QDDFU_GetTargetImagePropertyString, nullptr);
    }

    api.Unload();
    EXPECT_FALSE(api.IsDynlibLoaded());
    EXPECT_FALSE(anyPointerSet(api));
}

constexpr Groups kNone{false, false, false};
constexpr Groups kAll{true, true, true};
constexpr TSTATUS kNotFound = TSTATUS_OBJECT_NOT_FOUND;

// For example, 1.13 refusing newer versions with the check on gives VERSION_MISMATCH, while the
// same library unchecked loads with no groups. A variant missing the 1.14 group still loads when
// it reports 1.13, but reports OBJECT_NOT_FOUND at 1.14, because that group is then required.
INSTANTIATE_TEST_SUITE_P(
    Versions, QDDfuApiLoadTest,
    ::testing::Values(
        LoadCase{"Current_1_17", nullptr, 1, 17, false, true, TSTATUS_SUCCESS, kAll},
        LoadCase{"Newer_2_0", nullptr, 2, 0, false, true, TSTATUS_SUCCESS, kAll},
        LoadCase{"Old_1_13_AcceptingNewer", nullptr, 1, 13, true, true, TSTATUS_SUCCESS, kNone},
        LoadCase{"Old_1_13_Refusing", nullptr, 1, 13, false, true, TSTATUS_VERSION_MISMATCH, kNone},
        LoadCase{"Old_1_13_Unchecked", nullptr, 1, 13, false, false, TSTATUS_SUCCESS, kNone},
        LoadCase{"Between_1_15", nullptr, 1, 15, true, true, TSTATUS_SUCCESS, {true, false, false}},
        LoadCase{"At_1_16", nullptr, 1, 16, true, true, TSTATUS_SUCCESS, {true, true, false}},
        LoadCase{"NoGetApiVersion", "get_api_version", 1, 17, false, true, kNotFound, kNone},
        LoadCase{"NoCheckApiVersion", "check_api_version", 1, 17, false, true, kNotFound, kNone},
        LoadCase{"NoLastFunctionOfTheTable", "unregister_callback", 1, 17, false, true, kNotFound,
                 kNone},
        LoadCase{"No1_14Group_At_1_13", "1_14", 1, 13, true, true, TSTATUS_SUCCESS, kNone},
        LoadCase{"No1_14Group_At_1_14", "1_14", 1, 14, true, true, kNotFound, kNone},
        LoadCase{"No1_16Group_At_1_15",
                 "1_16",
                 1,
                 15,
                 true,
                 true,
                 TSTATUS_SUCCESS,
                 {true, false, false}},
        LoadCase{"No1_16Group_At_1_16", "1_16", 1, 16, true, true, kNotFound, kNone},
        LoadCase{
            "No1_17Group_At_1_16", "1_17", 1, 16, true, true, TSTATUS_SUCCESS, {true, true, false}},
        LoadCase{"No1_17Group_At_1_17", "1_17", 1, 17, false, true, kNotFound, kNone},
        LoadCase{"No1_17Group_At_2_0", "1_17", 2, 0, false, true, kNotFound, kNone}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// A missing file gives TSTATUS_FAILED, and symbols cannot be resolved afterwards.
TEST(QDDfuApiTest, MissingLibraryFailsAndLeavesNothingLoaded) {
    QDDfuApi api;
    EXPECT_EQ(api.LoadByName(QDDFU_VARIANTS_DIR "/libqdusbdfuapi_absent.so", true, 1, 17),
              TSTATUS_FAILED);
    EXPECT_FALSE(api.IsDynlibLoaded());
    EXPECT_FALSE(anyPointerSet(api));
    EXPECT_EQ(api.ResolveDynlibSymbol("QDDFU_GetApiVersion"), nullptr);
}

TEST(QDDfuApiTest, VersionComparison) {
    struct Row {
        uint32_t library;
        uint32_t major;
        uint32_t minor;
        bool atLeast;
    };
    // Versions compare major first: 0x00020000 is 2.0 and passes a request for 1.99, while
    // 0x0001000D is 1.13 and fails one for 1.14.
    const std::vector<Row> rows = {
        {0x00010011, 1, 17, true},  {0x00010011, 1, 16, true}, {0x00010011, 1, 18, false},
        {0x00010011, 0, 99, true},  {0x00010011, 2, 0, false}, {0x00020000, 1, 99, true},
        {0x0001000D, 1, 14, false}, {0x00000000, 0, 0, true},
    };
    QDDfuApi api;
    for (const Row& row : rows) {
        api.apiVersion = row.library;
        EXPECT_EQ(api.IsApiVersionEqualOrGreater(row.major, row.minor), row.atLeast)
            << std::hex << "library 0x" << row.library << " asked " << std::dec << row.major << "."
            << row.minor;
    }
}

} // namespace
