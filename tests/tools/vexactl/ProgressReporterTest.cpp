#include "tools/vexactl/ProgressReporter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Printed {
    std::string out;
    std::string err;
};

Printed report(bool json, bool terminal, std::initializer_list<int> steps) {
    std::ostringstream out;
    std::ostringstream err;
    vexactl::Output output(out, err, json);
    vexactl::ProgressReporter progress(output, "update", terminal);
    for (int step : steps) {
        progress.report(step);
    }
    progress.finish();
    return {out.str(), err.str()};
}

TEST(ProgressReporter, PlainLinesPerTenthWhenNotATerminal) {
    EXPECT_EQ(report(false, false, {0, 3, 9, 10, 10, 5, 47, 100, 120}).out,
              "update: 0%\nupdate: 10%\nupdate: 47%\nupdate: 100%\n");
}

TEST(ProgressReporter, BarRedrawnInPlaceOnATerminal) {
    const auto printed = report(false, true, {0, 50, 50, 100});
    EXPECT_EQ(printed.out, "\rupdate [------------------------------]   0%"
                           "\rupdate [###############---------------]  50%"
                           "\rupdate [##############################] 100%\n");
}

TEST(ProgressReporter, OneJsonObjectPerChange) {
    EXPECT_EQ(report(true, true, {-5, 1, 1, 2}).out, "{\"progress\":0,\"task\":\"update\"}\n"
                                                     "{\"progress\":1,\"task\":\"update\"}\n"
                                                     "{\"progress\":2,\"task\":\"update\"}\n");
}

} // namespace
