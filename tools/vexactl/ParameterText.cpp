/*
 * Converts parameter values between user text, the library's ParamValue variant and JSON.
 * parseParameterValue turns text into a value of the field's current alternative. valueTypeName,
 * displayText and valueJson describe a value, and parameterJson combines them with access,
 * enumeration and limits into one object.
 */
#include "tools/vexactl/ParameterText.h"

#include "tools/vexactl/ToolError.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vexactl {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first so std::equal never reads past b; characters go through unsigned
    // char before tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmedDescription(const ORV::SessionAPI::Param& param) {
    std::string text = param.description();
    // Only trailing newlines and spaces are removed; tabs and leading whitespace stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

ORV::ParamValue parseParameterValue(const ORV::SessionAPI::Param& param, std::string_view text) {
    // The device image holds the alternative that the field's type letter asks for.
    ORV::ParamValue value = param.get();
    // Enumeration names are tried first and without regard to case, so a name is chosen before any
    // numeric parse; with duplicate names, the first entry wins.
    if (const auto entries = param.getEnum()) {
        for (const auto& entry : *entries) {
            if (equalsIgnoringCase(entry.name, text)) {
                // For a bool field, any nonzero entry value becomes true.
                if (std::holds_alternative<bool>(value)) {
                    return ORV::ParamValue(entry.value != 0);
                }
                ORV::Utils::from_any<int32_t>(static_cast<int32_t>(entry.value), value);
                return value;
            }
        }
    }
    // String fields take the text verbatim, with no numeric parsing.
    if (std::holds_alternative<std::string>(value)) {
        return ORV::ParamValue(std::string(text));
    }
    try {
        // Parses into value; any exception becomes bad input naming the expected type.
        ORV::Utils::from_string<ORV::ParamValue>(text, value);
    } catch (const std::exception&) {
        throw ToolError::badInput(fmt::format("\"{}\" is not a {} value for {}", text,
                                              valueTypeName(value), param.key()));
    }
    return value;
}

std::string_view valueTypeName(const ORV::ParamValue& value) {
    // value.index() selects directly from this array, so its order must match the alternatives of
    // ParamValue; a valueless variant gives "none".
    static constexpr std::array<std::string_view, 5> kNames{"int", "uint", "float", "str", "bool"};
    return value.valueless_by_exception() ? "none" : kNames[value.index()];
}

std::string displayText(const ORV::ParamValue& value) {
    return ORV::Utils::to_string(value);
}

nlohmann::json valueJson(const ORV::ParamValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // Trailing padding and unprintable bytes dropped, as displayed.
                return ORV::Utils::to_string(ORV::ParamValue(v));
            } else {
                // Numbers and bools convert directly to JSON scalars.
                return v;
            }
        },
        value);
}

nlohmann::json parameterJson(const ORV::SessionAPI::Param& param) {
    const ORV::ParamValue value = param.get();
    nlohmann::json object = {
        {"key", std::string(param.key())}, {"value", valueJson(value)},
        {"text", displayText(value)},      {"type", valueTypeName(value)},
        {"readable", param.isReadable()},  {"writable", param.isWritable()},
    };
    if (const auto entries = param.getEnum()) {
        nlohmann::json names = nlohmann::json::object();
        // Only uint32_t and bool values are compared with the entries; when none matches, "enum"
        // keeps this marker, and a later match overrides an earlier one.
        std::string current = "!INVALID!";
        for (const auto& entry : *entries) {
            names[std::string(entry.name)] = entry.value;
            if ((std::holds_alternative<uint32_t>(value) &&
                 std::get<uint32_t>(value) == entry.value) ||
                (std::holds_alternative<bool>(value) &&
                 static_cast<uint32_t>(std::get<bool>(value)) == entry.value)) {
                current = std::string(entry.name);
            }
        }
        object["enum"] = current;
        object["entries"] = names;
    }
    // Limits are added only for numeric values, not for strings or bools.
    if (!std::holds_alternative<std::string>(value) && !std::holds_alternative<bool>(value)) {
        if (const auto limits = param.limits()) {
            object["limits"] = {{"min", valueJson(limits->min)},
                                {"max", valueJson(limits->max)},
                                {"step", valueJson(limits->step)}};
        }
    }
    object["description"] = trimmedDescription(param);
    return object;
}

} // namespace vexactl
