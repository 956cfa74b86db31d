/*
 * Checks vexactl::meterBar, which draws a value within [min, max] as a bar of '#' followed by '-'.
 * At width 10, -30 in the range -60 to 0 fills 5 of the 10 cells. Values beyond either end clamp,
 * and an empty range or a NaN draws an empty bar.
 */
#include "tools/vexactl/MeterBar.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(MeterBar, FillsInProportionAndClampsOutsideTheRange) {
    struct Case {
        double value;
        double min;
        double max;
        const char* bar;
    };
    const Case cases[] = {
        {-60.0, -60.0, 0.0, "----------"},
        {-30.0, -60.0, 0.0, "#####-----"},
        {0.0, -60.0, 0.0, "##########"},
        {12.0, -60.0, 0.0, "##########"},
        {-99.0, -60.0, 0.0, "----------"},
        // A broken range or value draws nothing rather than garbage.
        {5.0, 1.0, 1.0, "----------"},
        {std::numeric_limits<double>::quiet_NaN(), -60.0, 0.0, "----------"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vexactl::meterBar(c.value, c.min, c.max, 10), c.bar) << c.value;
    }
}

} // namespace
