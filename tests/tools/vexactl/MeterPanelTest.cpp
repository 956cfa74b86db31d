#include "tools/vexactl/MeterPanel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using vexactl::MeterPanel;
using vexactl::MeterSpec;
using vexactl::TerminalSize;

std::vector<MeterSpec> meters(std::size_t count) {
    std::vector<MeterSpec> specs;
    for (std::size_t i = 0; i < count; ++i) {
        specs.push_back({"/hw_input/level/" + std::to_string(i), -60.0, 0.0, "dB"});
    }
    return specs;
}

TEST(MeterPanel, HoldsPeaksAndMarksClipsForAWhile) {
    MeterPanel panel(meters(1), 2);
    const TerminalSize size{true, 60, 10};
    panel.update({0.0}); // at the top: clipped
    auto lines = panel.render(size, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::EndsWith("0.0 dB CLIP"));

    panel.update({-30.0});
    lines = panel.render(size, 0);
    // The peak stays at the right end of the bar, the level falls to the middle.
    EXPECT_THAT(lines[1], ::testing::ContainsRegex("\\[#+-+\\|\\] +-30.0 dB CLIP$"));

    panel.update({-30.0});
    panel.update({-30.0}); // held for two frames, then gone
    lines = panel.render(size, 0);
    EXPECT_THAT(lines[1], ::testing::ContainsRegex("\\[#+-+\\] +-30.0 dB$"));
}

TEST(MeterPanel, FitsTheTerminalInColumnsThenPages) {
    MeterPanel panel(meters(21), 1);
    panel.update(std::vector<double>(21, -12.0));

    // Tall enough: one column, bars as wide as the terminal allows (up to a limit).
    TerminalSize tall{true, 100, 40};
    EXPECT_EQ(panel.pageCount(tall), 1u);
    auto lines = panel.render(tall, 0);
    EXPECT_EQ(lines.size(), 22u);

    // Short and wide: the meters go side by side.
    TerminalSize wide{true, 200, 12};
    EXPECT_EQ(panel.pageCount(wide), 1u);
    lines = panel.render(wide, 0);
    EXPECT_LE(lines.size(), 11u);
    EXPECT_THAT(lines[1], ::testing::ContainsRegex("level/0 .*level/7 .*level/14 "));

    // Short and narrow: pages.
    TerminalSize small{true, 50, 8};
    EXPECT_EQ(panel.pageCount(small), 4u); // 6 meters a page
    for (std::size_t page = 0; page < 4; ++page) {
        for (const auto& line : panel.render(small, page)) {
            EXPECT_LE(line.size(), small.columns) << line;
        }
    }
    EXPECT_THAT(panel.render(small, 3)[1], ::testing::HasSubstr("level/18"));
}

TEST(MeterPanel, ScaleMarksTheRangeMostMetersShare) {
    auto specs = meters(2);
    specs.push_back({"/compressor/attenuation_dB", 0.0, 60.0, "dB"});
    MeterPanel panel(specs, 1);
    // Wide bars get five marks, narrow ones the two ends.
    EXPECT_THAT(panel.render(TerminalSize{true, 100, 10}, 0)[0],
                ::testing::MatchesRegex(" +-60 +-45 +-30 +-15 +0 +dB"));
    EXPECT_THAT(panel.render(TerminalSize{true, 60, 10}, 0)[0],
                ::testing::MatchesRegex(" +-60 +0 +dB"));
}

} // namespace
