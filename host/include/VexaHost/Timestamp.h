#pragma once

#include <chrono>
#include <string>

namespace vexa::host {

// "2024-05-01T12:00:00.123Z": UTC with milliseconds, as the tool's JSON records carry it.
std::string isoTimestamp(std::chrono::system_clock::time_point time);

} // namespace vexa::host
