#pragma once

#include <cstddef>
#include <string>

namespace vexactl {

// A level as a bar of `width` cells between `min` and `max`: "#####-----". Values outside
// the range fill the bar or leave it empty; an empty or inverted range gives an empty bar.
std::string meterBar(double value, double min, double max, std::size_t width);

} // namespace vexactl
