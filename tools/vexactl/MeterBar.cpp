/*
 * Draws a level as a text bar of '#' for filled cells and '-' for empty ones.
 */
#include "MeterBar.h"

#include <algorithm>
#include <cmath>

namespace vexactl {

std::string meterBar(double value, double min, double max, std::size_t width) {
    double fraction = 0.0;
    if (max > min && std::isfinite(value)) {
        fraction = std::clamp((value - min) / (max - min), 0.0, 1.0);
    }
    // For example, -30 in [-60, 0] at width 10 gives fraction 0.5: five '#' and then five '-'.
    const auto filled =
        static_cast<std::size_t>(std::lround(fraction * static_cast<double>(width)));
    return std::string(filled, '#') + std::string(width - filled, '-');
}

} // namespace vexactl
