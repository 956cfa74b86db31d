#include "tools/vexactl/ProgressReporter.h"

#include "tools/vexactl/MeterBar.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace vexactl {

void ProgressReporter::report(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (percent <= last_) {
        return;
    }
    const int previous = last_;
    last_ = percent;
    if (output_.json()) {
        output_.record({{"task", task_}, {"progress", percent}});
        return;
    }
    if (terminal_) {
        output_.out() << fmt::format("\r{} [{}] {:3}%", task_, meterBar(percent, 0, 100, 30),
                                     percent)
                      << std::flush;
        drawn_ = true;
        return;
    }
    // A log file or pipe gets a line per tenth, not one per percent.
    if (previous < 0 || percent / 10 > previous / 10) {
        output_.out() << fmt::format("{}: {}%", task_, percent) << std::endl;
    }
}

void ProgressReporter::finish() {
    if (drawn_) {
        output_.out() << std::endl;
        drawn_ = false;
    }
}

} // namespace vexactl
