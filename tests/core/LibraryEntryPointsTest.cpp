/*
 * Checks the library's C entry points: the version record and its string, the major-version
 * compatibility rule, the dependency check result, and the verbosity setting with its effect on
 * the default spdlog logger. The verbosity tests send logging into a string through a fixture, so
 * each expected output is exact text.
 */
#include <VexaAPI/LibraryEntryPoints.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// The record is a single object, because two calls return the same pointer, and the string entry
// returns the same text as the record's versionString.
TEST(LibraryEntryPointsTest, VersionRecordAndString) {
    const vexaapi_version* v = vexaapi_getVersion();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, vexaapi_getVersion());
    EXPECT_STREQ(v->versionString, "0.5.10");
    EXPECT_STREQ(vexaapi_getVersionAsStr(), v->versionString);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 5u);
    EXPECT_EQ(v->patch, 10u);
    ASSERT_NE(v->buildDate, nullptr);
    EXPECT_GT(std::strlen(v->buildDate), 0u);
    ASSERT_NE(v->url, nullptr);
    // Every reserved byte must be zero.
    for (unsigned char b : v->reserved) {
        ASSERT_EQ(b, 0);
    }
    // Hosts read the record by offset.
    const auto* bytes = reinterpret_cast<const unsigned char*>(v);
    // Reads four bytes at offset 32 and expects the patch number 10. Moving that field breaks this
    // check even if the struct still compiles.
    uint32_t patch = 0;
    std::memcpy(&patch, bytes + 32, sizeof patch);
    EXPECT_EQ(patch, 10u);
}

TEST(LibraryEntryPointsTest, CompatibleOnlyWithMajorZero) {
    // Only major 0 is accepted; -1, 1 and 5 all fail.
    EXPECT_TRUE(vexaapi_isVersionCompatible(0));
    EXPECT_FALSE(vexaapi_isVersionCompatible(1));
    EXPECT_FALSE(vexaapi_isVersionCompatible(-1));
    EXPECT_FALSE(vexaapi_isVersionCompatible(5));
}

TEST(LibraryEntryPointsTest, DependencyCheckReportsMissingLibrary) {
    // The check's result is pinned to 2 here.
    EXPECT_EQ(vexaapi_dependencyCheck(), 2);
}

// Routes the default logger into a string so that the line format can be checked.
class VerbosityTest : public ::testing::Test {
protected:
    // Each test gets a fresh logger that writes into out with pattern %v, so a message appears as
    // its bare text plus a newline, and level info hides trace.
    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("vexa-test", sink));
        spdlog::set_pattern("%v");
        spdlog::set_level(spdlog::level::info);
    }
    std::ostringstream out;
};

TEST_F(VerbosityTest, LevelStartsAtZeroAndOtherLevelsLeaveLoggingAlone) {
    EXPECT_EQ(vexaapi_getVerbosityLevel(), 0u);
    // Each value reads back unchanged, including 0xFFFFFFFF, and the loop ends back at 0.
    for (uint32_t level : {1u, 3u, 0xFFFFFFFFu, 0u}) {
        vexaapi_setVerbosityLevel(level);
        EXPECT_EQ(vexaapi_getVerbosityLevel(), level);
    }
    spdlog::trace("hidden");
    spdlog::info("plain");
    // Only the info line appears, in bare form, so levels 1, 3, 0xFFFFFFFF and 0 changed neither
    // the level nor the pattern.
    EXPECT_EQ(out.str(), "plain\n");
}

TEST_F(VerbosityTest, LevelTwoSwitchesToTraceWithDetailedPattern) {
    vexaapi_setVerbosityLevel(2);
    EXPECT_EQ(vexaapi_getVerbosityLevel(), 2u);
    EXPECT_EQ(spdlog::get_level(), spdlog::level::trace);
    // The library logs with source locations; the macros are compiled out below info level.
    spdlog::default_logger()->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},
                                  spdlog::level::trace, "traced {}", 42);
    // Expects a bracketed timestamp with milliseconds, the [---T---] tag, a bracketed number, then
    // file:line and the function before the message.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[---T---\] \[\d+\] )"
                          R"(\S*LibraryEntryPointsTest\.cpp:\d+ \S+: traced 42\n)");
    EXPECT_TRUE(std::regex_match(out.str(), line)) << "[" << out.str() << "]";

    // A later level does not undo the switch.
    out.str("");
    // Setting 1 afterwards leaves the trace level and the detailed tag in place.
    vexaapi_setVerbosityLevel(1);
    spdlog::trace("still traced");
    EXPECT_NE(out.str().find("[---T---]"), std::string::npos) << out.str();
}

} // namespace
