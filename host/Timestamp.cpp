/*
 * Formats a time point as UTC ISO 8601 text with three millisecond digits and a trailing Z.
 */
#include <VexaHost/Timestamp.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vexa::host {

std::string isoTimestamp(std::chrono::system_clock::time_point time) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Floors toward minus infinity so the fraction stays within 0..999: -1500 ms gives -2 s and a
    // fraction of 500.
    const auto seconds =
        static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    const auto fraction = millis - static_cast<long long>(seconds) * 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, fraction);
}

} // namespace vexa::host
