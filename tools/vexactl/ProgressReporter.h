#pragma once

#include "tools/vexactl/Output.h"

#include <string>

namespace vexactl {

// Progress of long work (a firmware download) in the form the output calls for: a bar
// redrawn in place on a terminal, one plain line per step of ten percent otherwise, and
// one JSON object per change with --json. Repeated or backward reports print nothing.
class ProgressReporter {
public:
    ProgressReporter(Output& output, std::string task, bool terminal)
        : output_(output), task_(std::move(task)), terminal_(terminal) {}

    // `percent` is clamped to 0..100.
    void report(int percent);
    // Ends the bar's line on a terminal.
    void finish();

private:
    Output& output_;
    std::string task_;
    bool terminal_;
    int last_ = -1;
    bool drawn_ = false;
};

} // namespace vexactl
