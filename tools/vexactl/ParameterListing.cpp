/*
 * Prints parameters for `show` as aligned columns at one of three levels. Keys are collected first
 * so that every level pads them to the widest key. The Details level also builds its value, type
 * and range columns up front so that those can be padded too.
 */
#include "ParameterListing.h"

#include <VexaHost/ParameterText.h>

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace vexactl {

using namespace vexa::host;

namespace {

std::string shownValue(const ORV::SessionAPI::Param& param) {
    // get() is called only for readable parameters; write-only ones show a placeholder.
    return param.isReadable() ? humanValue(param, param.get()) : "(write-only)";
}

// The range, or for an enumerated field the names it takes.
std::string valuesTaken(const ORV::SessionAPI::Param& param) {
    if (param.isEnum()) {
        return "one of " + enumerationNames(param, SIZE_MAX);
    }
    // Text fields show their capacity in place of a numeric range.
    if (valueKindOf(param) == ValueKind::Text) {
        return fmt::format("text, at most {} characters", textCapacityOf(param));
    }
    return humanRange(param);
}

// Width in bytes of the longest text, or 0 for an empty list.
std::size_t widest(const std::vector<std::string>& texts) {
    std::size_t width = 0;
    for (const auto& text : texts) {
        width = std::max(width, text.size());
    }
    return width;
}

} // namespace

void printListing(std::ostream& out, ListingLevel level,
                  const std::vector<ORV::SessionAPI::Param>& params) {
    std::vector<std::string> keys;
    for (const auto& param : params) {
        keys.emplace_back(param.key());
    }
    const auto keyWidth = widest(keys);
    switch (level) {
    case ListingLevel::Values:
        for (std::size_t i = 0; i < params.size(); ++i) {
            out << fmt::format("{:<{}}  {}\n", keys[i], keyWidth, shownValue(params[i]));
        }
        break;
    case ListingLevel::Descriptions:
        for (std::size_t i = 0; i < params.size(); ++i) {
            out << fmt::format("{:<{}}  {}\n", keys[i], keyWidth, descriptionOf(params[i]));
        }
        break;
    case ListingLevel::Details: {
        std::vector<std::string> values;
        std::vector<std::string> types;
        std::vector<std::string> taken;
        for (const auto& param : params) {
            values.push_back(shownValue(param));
            // The type column comes from whichever alternative the current value holds.
            types.emplace_back(valueTypeName(param.get()));
            taken.push_back(valuesTaken(param));
        }
        const auto valueWidth = widest(values);
        const auto takenWidth = widest(taken);
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Columns are key, value, access, type, range and description; the type is padded to
            // 5, the length of "float", the longest type name.
            auto line = fmt::format("{:<{}}  {:<{}}  {}  {:<5}  {:<{}}  {}", keys[i], keyWidth,
                                    values[i], valueWidth, accessOf(params[i]), types[i], taken[i],
                                    takenWidth, descriptionOf(params[i]));
            // Trailing spaces are trimmed because the last columns may be empty and would
            // otherwise leave padding behind.
            while (!line.empty() && line.back() == ' ') {
                line.pop_back();
            }
            out << line << '\n';
        }
        break;
    }
    }
}

} // namespace vexactl
