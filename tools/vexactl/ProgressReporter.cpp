/*
 * Reports progress for long tasks from percentages. report ignores repeats and backward steps and
 * estimates speed from the time since the first report and the byte total. It writes a JSON record
 * per step, a redrawn bar on a terminal, or a line per ten percent otherwise. finish ends a drawn
 * bar with a newline so that later output starts on its own line.
 */
#include "ProgressReporter.h"

#include "MeterBar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace vexactl {

// Binary units: 1536 B/s gives "1.5 KiB/s", and 2097152 gives "2.0 MiB/s".
std::string rateText(double bytesPerSecond) {
    if (bytesPerSecond >= 1024.0 * 1024.0) {
        return fmt::format("{:.1f} MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    }
    if (bytesPerSecond >= 1024.0) {
        return fmt::format("{:.1f} KiB/s", bytesPerSecond / 1024.0);
    }
    return fmt::format("{:.0f} B/s", bytesPerSecond);
}

std::string durationText(double seconds) {
    // Rounds to whole seconds and clamps negatives to 0: 3725 gives "1:02:05", and 125 gives
    // "2:05".
    const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    if (total >= 3600) {
        return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
    }
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

ProgressReporter::Speed ProgressReporter::speedAt(int percent) const {
    Speed speed;
    const double elapsed = std::chrono::duration<double>(now_() - started_).count();
    // Speed is unknown with no byte total, no progress or no elapsed time, which keeps
    // bytesPerSecond positive for the division below.
    if (totalBytes_ == 0 || percent <= 0 || elapsed <= 0.0) {
        return speed;
    }
    // For example, 1000000 bytes at 25% after 2 s means 250000 done, 125000 B/s and 6.0 s left.
    const double done = static_cast<double>(totalBytes_) * percent / 100.0;
    speed.bytesPerSecond = done / elapsed;
    speed.secondsLeft = (static_cast<double>(totalBytes_) - done) / speed.bytesPerSecond;
    speed.known = true;
    return speed;
}

void ProgressReporter::report(int percent) {
    percent = std::clamp(percent, 0, 100);
    // A negative last_ marks the first call, which starts the clock even if its percent is then
    // skipped.
    if (last_ < 0) {
        started_ = now_();
    }
    // Only increases are reported; an equal or lower percent returns here.
    if (percent <= last_) {
        return;
    }
    const int previous = last_;
    last_ = percent;
    const auto speed = speedAt(percent);
    if (output_.json()) {
        nlohmann::json record = {{"task", task_}, {"progress", percent}};
        if (totalBytes_ != 0) {
            // Integer estimate of bytes done: total times percent divided by 100.
            record["bytes"] = totalBytes_ * static_cast<std::size_t>(percent) / 100;
            record["totalBytes"] = totalBytes_;
        }
        if (speed.known) {
            record["bytesPerSecond"] = std::round(speed.bytesPerSecond);
            record["secondsLeft"] = std::round(speed.secondsLeft * 10.0) / 10.0;
        }
        output_.record(record);
        return;
    }
    const std::string rate = speed.known
                                 ? fmt::format("{}, {} left", rateText(speed.bytesPerSecond),
                                               durationText(speed.secondsLeft))
                                 : std::string();
    if (terminal_) {
        // \r redraws over the same line; the erase-to-end-of-line sequence is appended only when a
        // rate is shown.
        output_.out() << fmt::format("\r{} [{}] {:3}%{}", task_, meterBar(percent, 0, 100, 30),
                                     percent, rate.empty() ? "" : "  " + rate + "\x1b[K")
                      << std::flush;
        drawn_ = true;
        return;
    }
    // A log file or pipe gets a line per tenth, not one per percent.
    if (previous < 0 || percent / 10 > previous / 10) {
        output_.out() << fmt::format("{}: {}%{}", task_, percent,
                                     rate.empty() ? "" : " (" + rate + ")")
                      << std::endl;
    }
}

void ProgressReporter::finish() {
    // drawn_ is cleared so that a second finish prints nothing.
    if (drawn_) {
        output_.out() << std::endl;
        drawn_ = false;
    }
}

} // namespace vexactl
