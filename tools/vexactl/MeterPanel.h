#pragma once

#include "Command.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vexactl {

// One level meter: what it is called on screen and the range its bar spans.
struct MeterSpec {
    std::string label;
    double min = -60.0;
    double max = 0.0;
    std::string unit;
};

// The meters of a device as a screen of bars sized to the terminal: a bar per meter with
// a held peak ('|') and a clip mark, a scale line, and as many columns as the width allows;
// what still does not fit is split into pages.
class MeterPanel {
public:
    // A peak (and a clip mark) stays `holdFrames` frames before it falls back.
    MeterPanel(std::vector<MeterSpec> meters, std::size_t holdFrames);

    // One frame of readings, one per meter in order.
    void update(const std::vector<double>& values);

    std::size_t pageCount(const TerminalSize& size) const;
    // The screen lines of page `page` (0-based, wraps around) for a terminal of `size`: a
    // scale line, then the meters; every line fits the terminal's width.
    std::vector<std::string> render(const TerminalSize& size, std::size_t page) const;

private:
    struct Layout {
        std::size_t columns = 1;
        std::size_t rowsPerPage = 1;
        std::size_t barWidth = 10;
    };
    struct State {
        double value = 0.0;
        double peak = 0.0;
        std::size_t peakAge = 0;
        std::size_t clipAge = 0; // frames since the last clip; hold + 1 when none
    };

    Layout layout(const TerminalSize& size) const;
    std::string cell(std::size_t meter, std::size_t barWidth) const;
    std::string scale(std::size_t barWidth) const;

    std::vector<MeterSpec> meters_;
    std::vector<State> states_;
    std::size_t holdFrames_;
    std::size_t labelWidth_ = 0;
    bool fed_ = false;
};

} // namespace vexactl
