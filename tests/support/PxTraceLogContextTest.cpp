/*
 * Tests the process-wide trace context. Each trace line goes to standard error through the
 * installed sink, and a line whose bit is in the mask also goes to the system log with a priority
 * taken from its bit. Prefixes come from a bit table that ends at an id of -1. The fixture
 * installs a capturing sink, clears the mask, and afterwards restores both the previous sink and
 * empty prefixes. The tests also cover hex dumps and trace calls made after the context is
 * destroyed.
 */
#include "support/PxTraceLogContext.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace Pellix {
namespace {

class CapturingSink : public PxTraceSink {
public:
    void writeStderr(std::string_view text) override { err += text; }
    void writeSyslog(int priority, std::string_view line) override {
        logged.emplace_back(priority, std::string(line));
    }
    std::string err;
    std::vector<std::pair<int, std::string>> logged;
};

class PxTraceTest : public ::testing::Test {
protected:
    // SetSink returns the sink it replaces, and TearDown puts that sink back. A mask of 0 starts
    // every test with system-log output off.
    void SetUp() override {
        trace = PxTraceLogContext::Instance();
        ASSERT_NE(trace, nullptr);
        previous = trace->SetSink(&sink);
        PxSetTraceMask(0);
    }
    void TearDown() override {
        // Prefixes are process-wide: clear them so that no test sees another's table.
        PxTraceBitInfo cleared[PxTraceLogContext::kBitCount + 1];
        for (int bit = 0; bit < PxTraceLogContext::kBitCount; ++bit) {
            cleared[bit] = {bit, "", ""};
        }
        // An id of -1 ends the table, so the empty prefixes before it cover every bit.
        cleared[PxTraceLogContext::kBitCount] = {-1, nullptr, nullptr};
        SetTraceBitInfoTable(cleared);
        trace->SetSink(previous);
    }

    PxTraceLogContext* trace = nullptr;
    PxTraceSink* previous = nullptr;
    CapturingSink sink;
};

// Reading stops at the -1 entry, so bit 6 gets no prefix, and bit 40 is out of range and is
// ignored. A line with a bit always has a space after its prefix, even when the prefix is empty.
// PxPrint adds no prefix and no space.
TEST_F(PxTraceTest, LinesCarryTheBitPrefixAndAlwaysReachStandardError) {
    const PxTraceBitInfo table[] = {
        {0, "error", "ERR"},           {5, "usb", "USB:"},
        {40, "out of range", "never"}, {-1, nullptr, nullptr},
        {6, "after the end", "never"},
    };
    SetTraceBitInfoTable(table);
    EXPECT_EQ(trace->TraceBitPrefix(5), "USB:");
    EXPECT_EQ(trace->TraceBitPrefix(6), "");

    tprint_impl<5>("open %s -> %#x\n", "dev", 0x2c0u);
    tprint_impl<0>("failed %d\n", -3);
    tprint_impl<7>("no prefix\n");
    PxPrint("plain %d\n", 1);
    EXPECT_EQ(sink.err, "USB: open dev -> 0x2c0\nERR failed -3\n no prefix\nplain 1\n");
    EXPECT_TRUE(sink.logged.empty()); // nothing masked
}

// Bits 0, 1 and 2 map to error, warning and info, and bit 31 also logs as info. Lines sent to the
// system log lose their trailing newline. Standard error gets every line, masked or not.
TEST_F(PxTraceTest, MaskedBitsAlsoGoToTheSystemLog) {
    PxSetTraceMask((1u << 0) | (1u << 1) | (1u << 2) | (1u << 31));
    EXPECT_EQ(PxGetTraceMask(), 0x80000007u);
    tprint_impl<0>("e\n");
    tprint_impl<1>("w\n");
    tprint_impl<2>("i");
    tprint_impl<3>("not masked\n");
    tprint_impl<31>("top\n");
    PxPrint("no bit\n");

    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_ERR, " e"}, {LOG_WARNING, " w"}, {LOG_INFO, " i"}, {LOG_INFO, " top"}};
    EXPECT_EQ(sink.logged, expected);
    EXPECT_EQ(sink.err, " e\n w\n i not masked\n top\nno bit\n");
}

// A null pointer prints "<<NULL>>". Each row has a four-digit hex offset and up to 16 hex bytes,
// then the printable characters, with '.' for every other byte. A length of zero prints nothing.
TEST_F(PxTraceTest, DumpBytes) {
    PxDumpBytes(nullptr, 16);
    EXPECT_EQ(sink.err, "<<NULL>>\n");

    sink.err.clear();
    const unsigned char bytes[18] = {'V', 'e', 'x', 'a', 0,    1,    2,    3,   4,
                                     5,   6,   7,   8,   0x7f, 0x80, 0xff, 'A', 'B'};
    PxDumpBytes(bytes, sizeof bytes);
    EXPECT_EQ(sink.err, "0000: 56 65 78 61 00 01 02 03 04 05 06 07 08 7f 80 ff  Vexa............\n"
                        "0010: 41 42                                            AB\n");

    sink.err.clear();
    PxDumpBytes(bytes, 0);
    EXPECT_EQ(sink.err, "");
}

void traceAfterExit() {
    tprint_impl<3>("too late\n");
}

// The child process exits normally, but first it reports and ignores the trace call that its
// atexit handler makes.
TEST(PxTraceLifetimeTest, CallsAfterDestructionAreReportedAndIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the instance exists, so it runs after the instance is gone.
            std::atexit(traceAfterExit);
            PxSetTraceMask(0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "INFO tprint_impl: Instance 0x[0-9a-f]+ not yet constructed or already destructed, "
        "ignoring call\\.");
}

} // namespace
} // namespace Pellix
