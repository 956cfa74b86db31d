/*
 * Lays out and draws the meter screen. The constructor shortens long labels and fixes the label
 * width. update takes one frame of readings and ages each meter's held peak and clip mark. layout
 * derives the number of columns, the rows per page and the bar width from the terminal size, and
 * both pageCount and render use it. render emits a scale line and then the meters column-major,
 * each one a cell built from meterBar with a peak mark and a CLIP tag. Peaks and clip marks only
 * show once update has been called, since fed_ gates them.
 */
#include "MeterPanel.h"

#include "MeterBar.h"
#include <VexaHost/ParameterText.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vexactl {

using namespace vexa::host;

namespace {

constexpr std::size_t kMinBar = 10;
constexpr std::size_t kMaxBar = 60;
// The readout after "]" is " {:>9} {:<4}", which is 1 + 9 + 1 + 4 = 15 characters.
constexpr std::size_t kReadout = 15; // " -60.25 dB CLIP"
constexpr std::size_t kGap = 3;      // between columns
constexpr std::size_t kMaxLabel = 40;

// Returns the cell of a value on a bar of `width` cells, from 0 to width-1, so it can index the
// bar string directly. For example, -30 in [-60, 0] with width 10 gives lround(0.5 * 9) = 5.
std::size_t barPosition(double value, double min, double max, std::size_t width) {
    if (!(max > min) || !std::isfinite(value) || width == 0) {
        return 0;
    }
    const double fraction = std::clamp((value - min) / (max - min), 0.0, 1.0);
    return std::min(width - 1, static_cast<std::size_t>(std::lround(fraction * double(width - 1))));
}

} // namespace

MeterPanel::MeterPanel(std::vector<MeterSpec> meters, std::size_t holdFrames)
    : meters_(std::move(meters)), states_(meters_.size()), holdFrames_(holdFrames) {
    for (auto& meter : meters_) {
        if (meter.label.size() > kMaxLabel) {
            // Keep the end, which tells meters apart ("…/level/0" and "…/level/1").
            meter.label = "~" + meter.label.substr(meter.label.size() - (kMaxLabel - 1));
        }
        labelWidth_ = std::max(labelWidth_, meter.label.size());
    }
    for (auto& state : states_) {
        // Starting clipAge above the hold time means no meter shows CLIP before it first reaches
        // its maximum.
        state.clipAge = holdFrames_ + 1;
    }
}

void MeterPanel::update(const std::vector<double>& values) {
    // Only as many meters as there are readings are updated. A meter without a reading keeps its
    // state, and its peak does not age either.
    for (std::size_t i = 0; i < states_.size() && i < values.size(); ++i) {
        auto& state = states_[i];
        const auto& meter = meters_[i];
        // A non-finite reading counts as the bottom of the meter's range.
        const double value = std::isfinite(values[i]) ? values[i] : meter.min;
        state.value = value;
        ++state.peakAge;
        // The first frame takes the reading as the peak instead of comparing it with the initial
        // 0.0. After that, a reading at or above the peak replaces it. A peak held for more than
        // holdFrames frames drops straight to the current reading.
        if (!fed_ || value >= state.peak || state.peakAge > holdFrames_) {
            state.peak = value;
            state.peakAge = 0;
        }
        // At the top of its range a meter has clipped (0 dBFS for the level meters).
        state.clipAge = value >= meter.max ? 0 : state.clipAge + 1;
    }
    fed_ = true;
}

MeterPanel::Layout MeterPanel::layout(const TerminalSize& size) const {
    Layout layout;
    // The fixed part of a cell is the label, then " [" and "]" (3 characters), then the readout.
    const std::size_t fixed = labelWidth_ + 3 + kReadout;             // label, " [", "]", readout
    // Two rows go to the header and the scale. A terminal of 3 rows or fewer still gets one meter
    // row.
    const std::size_t usableRows = size.rows > 3 ? size.rows - 2 : 1; // header and scale
    const std::size_t count = std::max<std::size_t>(meters_.size(), 1);
    // kGap is added to the width because the last column needs no gap after it. For example, with
    // 10-character labels the fixed part is 28, and an 80-column terminal fits 83 / 41 = 2
    // columns.
    const std::size_t fitting =
        std::max<std::size_t>(1, (size.columns + kGap) / (fixed + kMinBar + kGap));
    // This is the number of columns needed to show every meter on one page. The layout takes fewer
    // columns when fewer are enough, for example 1 for 12 meters on 22 usable rows.
    const std::size_t needed = (count + usableRows - 1) / usableRows;
    layout.columns = std::min(fitting, needed);
    layout.rowsPerPage = std::min(usableRows, (count + layout.columns - 1) / layout.columns);
    const std::size_t perColumn = (size.columns + kGap) / layout.columns > kGap
                                      ? (size.columns + kGap) / layout.columns - kGap
                                      : 0;
    // With the two columns above, perColumn is 83 / 2 - 3 = 38 and the bar is 38 - 28 = 10. A
    // terminal that is too narrow still gets kMinBar, and render cuts the lines to fit.
    layout.barWidth = perColumn > fixed ? perColumn - fixed : kMinBar;
    layout.barWidth = std::clamp(layout.barWidth, kMinBar, kMaxBar);
    return layout;
}

std::size_t MeterPanel::pageCount(const TerminalSize& size) const {
    const auto l = layout(size);
    const std::size_t perPage = l.columns * l.rowsPerPage;
    // This is a ceiling division, and there is at least one page even when there are no meters.
    return std::max<std::size_t>(1, (meters_.size() + perPage - 1) / perPage);
}

std::string MeterPanel::cell(std::size_t index, std::size_t barWidth) const {
    const auto& meter = meters_[index];
    const auto& state = states_[index];
    std::string bar = meterBar(state.value, meter.min, meter.max, barWidth);
    // The peak mark is drawn only above the current reading; at or below it, the filled bar
    // already covers the peak.
    if (fed_ && state.peak > state.value) {
        bar[barPosition(state.peak, meter.min, meter.max, barWidth)] = '|';
    }
    // CLIP stays for holdFrames frames after the last reading at or above the meter's maximum.
    const bool clipped = fed_ && state.clipAge <= holdFrames_;
    const auto reading = humanNumber(ORV::ParamValue(static_cast<float>(state.value)), meter.unit);
    return fmt::format("{:<{}} [{}] {:>9} {:<4}", meter.label, labelWidth_, bar, reading,
                       clipped ? "CLIP" : "");
}

std::string MeterPanel::scale(std::size_t barWidth) const {
    // Marks across the range most meters share (-60 -45 -30 -15 0 for the level meters),
    // five where the bar is wide enough for them, else its two ends.
    MeterSpec meter;
    // Picks the most common (min, max) pair, and a tie keeps the first one found. With no meters,
    // the default MeterSpec is used: -60 to 0 with no unit.
    std::size_t best = 0;
    for (const auto& candidate : meters_) {
        const auto same = static_cast<std::size_t>(
            std::count_if(meters_.begin(), meters_.end(), [&](const MeterSpec& m) {
                return m.min == candidate.min && m.max == candidate.max;
            }));
        if (same > best) {
            best = same;
            meter = candidate;
        }
    }
    // Five marks need a bar of at least 30 cells.
    const int intervals = barWidth >= 30 ? 4 : 1;
    std::string line(barWidth + 2, ' ');
    for (int mark = 0; mark <= intervals; ++mark) {
        const double value = meter.min + (meter.max - meter.min) * mark / intervals;
        const auto text = fmt::format("{:g}", value);
        // The +1 skips the '[' before the bar. Each label is then centred on its mark and kept
        // inside the line: "-60" at position 1 starts at 1 - 1 = 0.
        std::size_t at = 1 + barPosition(value, meter.min, meter.max, barWidth);
        at = at >= text.size() / 2 ? at - text.size() / 2 : 0;
        at = std::min(at, line.size() - std::min(line.size(), text.size()));
        line.replace(at, std::min(text.size(), line.size() - at), text);
    }
    // The indent is the label width plus the space before '[', so the scale lines up with the bars
    // of the cells below.
    auto text = std::string(labelWidth_ + 1, ' ') + line + " " + meter.unit;
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

std::vector<std::string> MeterPanel::render(const TerminalSize& size, std::size_t page) const {
    const auto l = layout(size);
    const std::size_t perPage = l.columns * l.rowsPerPage;
    // Any page number wraps around the page count.
    const std::size_t first = (page % pageCount(size)) * perPage;
    // The scale above every column.
    const std::size_t cellWidth = labelWidth_ + 3 + l.barWidth + kReadout;
    std::string scaleLine;
    for (std::size_t column = 0; column < l.columns; ++column) {
        auto part = scale(l.barWidth);
        part.resize(std::max(part.size(), cellWidth), ' ');
        scaleLine += (column == 0 ? "" : std::string(kGap, ' ')) + part;
    }
    while (!scaleLine.empty() && scaleLine.back() == ' ') {
        scaleLine.pop_back();
    }
    if (scaleLine.size() > size.columns) {
        scaleLine.resize(size.columns);
    }
    std::vector<std::string> lines{scaleLine};
    for (std::size_t row = 0; row < l.rowsPerPage; ++row) {
        std::string line;
        for (std::size_t column = 0; column < l.columns; ++column) {
            // Column-major, so that meters that belong together stay one under the other.
            const std::size_t index = first + column * l.rowsPerPage + row;
            // Indexes grow with the column, so once one is past the meters or past the page, every
            // later column of this row is too.
            if (index >= meters_.size() || index >= first + perPage) {
                break;
            }
            if (column != 0) {
                line += std::string(kGap, ' ');
            }
            line += cell(index, l.barWidth);
        }
        // Trailing spaces, such as an empty CLIP field, are trimmed before the line is cut to the
        // terminal's width.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (line.size() > size.columns) {
            line.resize(size.columns);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace vexactl
