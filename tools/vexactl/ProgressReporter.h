#pragma once

#include "Output.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vexactl {

// Progress of long work (a firmware download) in the form the output calls for: a bar
// redrawn in place on a terminal, one plain line per step of ten percent otherwise, and
// one JSON object per change with --json. Repeated or backward reports print nothing.
// With the size of the work known, each report also gives the rate and the time left.
class ProgressReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `totalBytes` 0: the size is not known (percent only). `now` is the time source,
    // replaceable in tests.
    ProgressReporter(Output& output, std::string task, bool terminal, std::size_t totalBytes = 0,
                     Clock now = &std::chrono::steady_clock::now)
        : output_(output), task_(std::move(task)), terminal_(terminal), totalBytes_(totalBytes),
          now_(std::move(now)) {}

    // `percent` is clamped to 0..100.
    void report(int percent);
    // Ends the bar's line on a terminal.
    void finish();

private:
    struct Speed {
        double bytesPerSecond = 0.0;
        double secondsLeft = 0.0;
        bool known = false;
    };
    Speed speedAt(int percent) const;

    Output& output_;
    std::string task_;
    bool terminal_;
    std::size_t totalBytes_;
    Clock now_;
    std::chrono::steady_clock::time_point started_{};
    int last_ = -1;
    bool drawn_ = false;
};

// "12.3 KiB/s"
std::string rateText(double bytesPerSecond);
// "0:04", "1:02:03"
std::string durationText(double seconds);

} // namespace vexactl
