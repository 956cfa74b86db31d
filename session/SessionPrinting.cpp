/*
 * Writes session parameters to a std::ostream as text at one of three detail levels. Apart from
 * the single-Param operator<<, every overload that prints parameters ends in printParams, which
 * does nothing for an empty span and otherwise picks printDetails, printDescriptions or, for any
 * other level, printValues. The Values and Details layouts pad keys to the longest key in the
 * span, so column widths depend on the whole set printed together. The Details table reads each
 * value once, sizes its value column from the rendered texts, then prints the rows and a list of
 * the enumerations they used.
 */
#include <VexaAPI/SessionPrinting.h>

#include <VexaAPI/ParamValueUtils.h>
#include <VexaAPI/SessionAPIImpl.h>
#include <VexaAPI/SessionParamImpl.h>

#include <fmt/format.h>

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

namespace ORV {
namespace {

// Dereferences without a check, so each Param handed to the printers must have a field in its
// impl.
const PackedStructView::Field& fieldOf(const SessionAPI::Param& param) {
    return *param.impl().field;
}

// Returns 0 for an empty span; for keys "gain" and "mode_x" it returns 6.
size_t longestKey(std::span<const SessionAPI::Param> params) {
    size_t width = 0;
    for (const auto& param : params)
        width = std::max(width, param.key().size());
    return width;
}

// The value as the tables show it: display format, then " (NAME)" for an enumeration.
std::string valueText(const ParamValue& value, const PackedStructView::Enum* enumeration) {
    std::string text = Utils::to_string(value);
    if (enumeration != nullptr) {
        text += " (";
        text += get(*enumeration, value);
        text += ")";
    }
    return text;
}

// The labels follow the alternative index of ParamValue, so they must follow its order; each is
// five characters wide so the type column lines up, and any index past 3 prints as bool.
constexpr std::string_view typeColumn(size_t index) {
    switch (index) {
    case 0:
        return "  int";
    case 1:
        return " uint";
    case 2:
        return "float";
    case 3:
        return "  str";
    default:
        return " bool";
    }
}

// Only these three kinds get the limits bracket in the Details table.
bool isNumeric(const ParamValue& value) {
    return std::holds_alternative<int32_t>(value) || std::holds_alternative<uint32_t>(value) ||
           std::holds_alternative<float>(value);
}

void printValues(std::ostream& os, std::span<const SessionAPI::Param> params) {
    // One more than the longest key: with "gain" and "mode_x" the width is 7, so "gain" gets three
    // spaces before ": ".
    const auto width = static_cast<std::streamsize>(longestKey(params) + 1);
    os << std::setfill(' ');
    for (const auto& param : params) {
        const auto& field = fieldOf(param);
        // Read once, so the number and the enumeration name come from the same value.
        const ParamValue value = param.get();
        os << std::left << std::setw(width) << param.key() << ": " << value;
        if (field.enumeration != nullptr)
            os << " (" << get(*field.enumeration, value) << ")";
        os << '\n';
    }
}

void printDetails(std::ostream& os, std::span<const SessionAPI::Param> params) {
    const auto keyWidth = static_cast<std::streamsize>(longestKey(params) + 1);

    // The value column is right-aligned, so its width needs every rendered text before the first
    // row is printed; the values are kept so the second pass prints the same reads.
    std::vector<ParamValue> values;
    std::vector<std::string> texts;
    values.reserve(params.size());
    texts.reserve(params.size());
    size_t longestValue = 0;
    for (const auto& param : params) {
        values.push_back(param.get());
        texts.push_back(valueText(values.back(), fieldOf(param).enumeration));
        longestValue = std::max(longestValue, texts.back().size());
    }
    // Texts "3 (FAST)" and "0.5" give a width of 9.
    const auto valueWidth = static_cast<std::streamsize>(longestValue + 1);

    std::vector<const PackedStructView::Enum*> enumerations;
    os << std::setfill(' ');
    for (size_t i = 0; i < params.size(); ++i) {
        const auto& param = params[i];
        const auto& field = fieldOf(param);
        const auto& view = param.impl().message->view;
        const ParamValue& value = values[i];
        if (std::holds_alternative<bool>(value))
            os << std::boolalpha;

        os << std::left << std::setw(keyWidth) << param.key() << ": ";
        os << std::right << std::setw(valueWidth) << texts[i];
        // Access pair from the message view: "rw", "r-", "-w" or "--".
        os << " (" << (view.readable ? 'r' : '-') << (view.writable ? 'w' : '-') << ") | ";
        os << typeColumn(value.index());
        if (isNumeric(value)) {
            // A numeric parameter without limits prints no bracket.
            if (const auto limits = param.limits())
                os << " [ " << limits->min << ", " << limits->max << ", " << limits->step << " ]";
        }
        os << " | " << field.description;
        if (field.enumeration != nullptr) {
            os << ", ENUM: " << field.enumeration->name;
            // Deduplicated by pointer in order of first use, so an enumeration shared by several
            // fields is listed once.
            if (std::find(enumerations.begin(), enumerations.end(), field.enumeration) ==
                enumerations.end())
                enumerations.push_back(field.enumeration);
        }
        os << '\n';
    }

    // Without enumerations the table ends on its last row, with no blank lines after it.
    if (enumerations.empty())
        return;
    os << "\n\n";
    for (const auto* enumeration : enumerations)
        os << "ENUM: " << enumeration->name << ":\n"
           << ": " << *enumeration << '\n';
}

// Only the descriptions, one per line, with no key.
void printDescriptions(std::ostream& os, std::span<const SessionAPI::Param> params) {
    for (const auto& param : params)
        os << fieldOf(param).description << '\n';
}

} // namespace

// One parameter in the Values layout, but without padding or a trailing newline.
std::ostream& operator<<(std::ostream& os, const SessionAPI::Param& param) {
    const auto& field = fieldOf(param);
    const ParamValue value = param.get();
    os << param.key() << ": " << value;
    if (field.enumeration != nullptr)
        os << " (" << get(*field.enumeration, value) << ")";
    return os;
}

// Each entry prints as "value (name), ", the last one included: entries 0 A and 1 B give "0 (A), 1
// (B), ".
std::ostream& operator<<(std::ostream& os, const PackedStructView::Enum& enumeration) {
    // Formatted apart from the stream, so that a hex or showbase flag left on it by the
    // host cannot change the numbers.
    for (const auto& entry : enumeration.entries)
        os << fmt::format("{} ({}), ", entry.value, entry.name);
    return os;
}

std::ostream& operator<<(std::ostream& os, const SessionAPI& session) {
    const auto params = session.getParams("/");
    printParams(os, PrintDetailLevel::Details, params);
    return os;
}

std::ostream& operator<<(std::ostream& os,
                         const std::pair<PrintDetailLevel, const SessionAPI&>& what) {
    const auto params = what.second.getParams("/");
    printParams(os, what.first, params);
    return os;
}

std::ostream& operator<<(std::ostream& os,
                         const std::pair<PrintDetailLevel, const SessionAPI::Param>& what) {
    // A span of one over the pair's own Param, valid for the duration of the call.
    printParams(os, what.first, std::span<const SessionAPI::Param>(&what.second, 1));
    return os;
}

std::ostream&
operator<<(std::ostream& os,
           const std::pair<PrintDetailLevel, const std::span<const SessionAPI::Param>>& what) {
    printParams(os, what.first, what.second);
    return os;
}

// A non-const span, printed at the Values level.
std::ostream& operator<<(std::ostream& os, const std::span<SessionAPI::Param>& params) {
    printParams(os, PrintDetailLevel::Values, params);
    return os;
}

} // namespace ORV

// Declared outside ORV, so it names the helpers with ORV::. An empty span returns before any
// stream setting is changed.
void printParams(std::ostream& os, ORV::PrintDetailLevel level,
                 std::span<const ORV::SessionAPI::Param> params) {
    if (params.empty())
        return;
    switch (level) {
    case ORV::PrintDetailLevel::Details:
        ORV::printDetails(os, params);
        break;
    case ORV::PrintDetailLevel::Descriptions:
        ORV::printDescriptions(os, params);
        break;
    default:
        ORV::printValues(os, params);
        break;
    }
}
