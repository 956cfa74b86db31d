/*
 * Turns session parameters and their values into human-readable text and JSON. Units come from a
 * parameter's description or, failing that, its key suffix. The field's type letter decides the
 * value kind, which in turn decides whether ranges, steps, units and lengths apply. humanValue,
 * humanRange and fieldJson all build on these.
 */
#include <VexaHost/ParameterText.h>

#include <VexaHost/PrintableText.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

namespace vexa::host {

namespace {

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), text.end() - std::ptrdiff_t(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// Units as the catalogues' descriptions spell them ("gain in dB", "time in ms",
// "mix in percent", "rate in Hertz"), and their short forms.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kUnits{{
    {"dB", "dB"},
    {"%", "%"},
    {"percent", "%"},
    {"ms", "ms"},
    {"Hertz", "Hz"},
    {"Hz", "Hz"},
    {"V", "V"},
    {"seconds", "s"},
}};

// Tries every " in " in turn and takes the word after it, up to a delimiter. For example, "stored
// in flash, gain in dB" skips "flash" and returns "dB". The match against kUnits is
// case-sensitive.
std::string unitFromDescription(std::string_view description) {
    for (std::size_t at = description.find(" in "); at != std::string_view::npos;
         at = description.find(" in ", at + 1)) {
        auto word = description.substr(at + 4);
        word = word.substr(0, word.find_first_of(" ,.;:()\n"));
        for (const auto& [spelled, unit] : kUnits) {
            if (word == spelled) {
                return std::string(unit);
            }
        }
    }
    return {};
}

// Prints four decimals, then strips trailing zeros but keeps one digit after the point. For
// example, 1.5 gives "1.5", 2 gives "2.0", and -0.00001 gives "-0.0000", which is cut to "-0.0"
// and shown as "0.0".
std::string trimmedFloat(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    std::string text = fmt::format("{:.4f}", value);
    while (text.size() > 2 && text.back() == '0' && text[text.size() - 2] != '.') {
        text.pop_back();
    }
    if (text == "-0.0") {
        text = "0.0";
    }
    return text;
}

// Strings and a valueless variant give 0.0.
double numeric(const ORV::ParamValue& value) {
    double number = 0.0;
    if (!value.valueless_by_exception() && !std::holds_alternative<std::string>(value)) {
        ORV::Utils::to_any<double>(value, number);
    }
    return number;
}

} // namespace

ValueKind valueKindOf(const ORV::SessionAPI::Param& param) {
    const auto& type = param.impl().field->type;
    // Switches on the first letter of the field's type string. An empty type and any unlisted
    // letter both count as Signed.
    switch (type.empty() ? '\0' : type.front()) {
    case 'b':
        return ValueKind::Bool;
    case 'c':
        return ValueKind::Text;
    case 'f':
    case 'n':
    case 'p':
    case 'q':
        return ValueKind::Float;
    case 'g':
    case 'u':
        return ValueKind::Unsigned;
    default:
        return ValueKind::Signed;
    }
}

std::size_t textCapacityOf(const ORV::SessionAPI::Param& param) {
    return param.impl().field->size;
}

// The description wins over the key suffix. The suffix tests ignore case, so "_Hz" and "_HZ" also
// give "Hz".
std::string unitOf(const ORV::SessionAPI::Param& param) {
    auto unit = unitFromDescription(param.impl().field->description);
    if (!unit.empty()) {
        return unit;
    }
    // Keys such as /attack_ms and /out_level_dB say it when the description does not.
    const auto key = param.key();
    if (endsWithIgnoringCase(key, "_dB")) {
        return "dB";
    }
    if (endsWithIgnoringCase(key, "_ms")) {
        return "ms";
    }
    if (endsWithIgnoringCase(key, "_hz")) {
        return "Hz";
    }
    return {};
}

std::string humanNumber(const ORV::ParamValue& value, std::string_view unit) {
    std::string text = std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, float>) {
                return trimmedFloat(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return printable(ORV::Utils::to_string(ORV::ParamValue(v)));
            } else {
                return fmt::format("{}", v);
            }
        },
        value);
    // Units go on numbers only, never on strings or bools. "%" is joined directly and other units
    // after a space, for example "50%" and "3 ms".
    if (!unit.empty() && !std::holds_alternative<std::string>(value) &&
        !std::holds_alternative<bool>(value)) {
        text += unit == "%" ? std::string(unit) : " " + std::string(unit);
    }
    return text;
}

std::string enumerationNameOf(const ORV::SessionAPI::Param& param, const ORV::ParamValue& value) {
    const auto* enumeration = param.impl().field->enumeration;
    if (enumeration == nullptr) {
        return {};
    }
    return std::string(get(*enumeration, value));
}

std::string humanValue(const ORV::SessionAPI::Param& param, const ORV::ParamValue& value) {
    if (param.isEnum()) {
        const auto name = enumerationNameOf(param, value);
        // Bools print as 1 or 0, so the number beside the name matches the stored value.
        const auto number = std::holds_alternative<bool>(value)
                                ? std::string(std::get<bool>(value) ? "1" : "0")
                                : humanNumber(value, {});
        // "!INVALID!" is what get returns for a value missing from the enumeration, so the number
        // is shown by itself.
        return name == "!INVALID!" ? fmt::format("{} (not a listed value)", number)
                                   : fmt::format("{} ({})", name, number);
    }
    return humanNumber(value, unitOf(param));
}

std::string humanRange(const ORV::SessionAPI::Param& param) {
    const auto kind = valueKindOf(param);
    if (kind == ValueKind::Text || kind == ValueKind::Bool) {
        return {};
    }
    const auto limits = param.limits();
    if (!limits) {
        return {};
    }
    const auto unit = unitOf(param);
    // The unit is added to the maximum only. For example, a float from -60 to 0 in dB with step
    // 0.5 gives "-60.0 to 0.0 dB in steps of 0.5".
    std::string text =
        fmt::format("{} to {}", humanNumber(limits->min, {}), humanNumber(limits->max, unit));
    // The step is shown for every float and for integers whose step is not 1.
    if (kind == ValueKind::Float || numeric(limits->step) != 1.0) {
        text += fmt::format(" in steps of {}", humanNumber(limits->step, {}));
    }
    return text;
}

std::string enumerationNames(const ORV::SessionAPI::Param& param, std::size_t limit) {
    const auto entries = param.getEnum();
    if (!entries) {
        return {};
    }
    std::string text;
    std::size_t shown = 0;
    for (const auto& entry : *entries) {
        // For example, five entries with a limit of 3 give "a (0), b (1), c (2), and 2 more (see
        // vexactl show --details)".
        if (shown == limit) {
            text +=
                fmt::format(", and {} more (see vexactl show --details)", entries->size() - shown);
            break;
        }
        text += fmt::format("{}{} ({})", shown == 0 ? "" : ", ", entry.name, entry.value);
        ++shown;
    }
    return text;
}

std::string descriptionOf(const ORV::SessionAPI::Param& param) {
    std::string text(param.impl().field->description);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string accessOf(const ORV::SessionAPI::Param& param) {
    // Gives two characters, read then write, such as "rw" or "r-".
    return std::string(param.isReadable() ? "r" : "-") + (param.isWritable() ? "w" : "-");
}

std::string_view valueTypeName(const ORV::ParamValue& value) {
    // Indexed by the variant's alternative index, so this order must follow ParamValue's
    // alternatives.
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
            } else if constexpr (std::is_same_v<T, float>) {
                // JSON has no NaN or infinity; a device that reports one gives null.
                return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json();
            } else {
                return v;
            }
        },
        value);
}

nlohmann::json fieldJson(const ORV::SessionAPI::Param& param) {
    // Read only for its type name. The value itself goes into the output in parameterJson.
    const ORV::ParamValue zero = param.get();
    nlohmann::json object = {
        {"key", std::string(param.key())},
        {"type", valueTypeName(zero)},
        {"readable", param.isReadable()},
        {"writable", param.isWritable()},
    };
    if (valueKindOf(param) == ValueKind::Text) {
        object["length"] = textCapacityOf(param);
    }
    if (const auto entries = param.getEnum()) {
        nlohmann::json names = nlohmann::json::object();
        for (const auto& entry : *entries) {
            // Entry names are object keys, so a repeated name keeps only its last value.
            names[std::string(entry.name)] = entry.value;
        }
        object["entries"] = names;
    }
    const auto kind = valueKindOf(param);
    // Only numeric kinds get limits. Text gets its capacity instead, through "length" above.
    if (kind != ValueKind::Text && kind != ValueKind::Bool) {
        if (const auto limits = param.limits()) {
            object["limits"] = {{"min", valueJson(limits->min)},
                                {"max", valueJson(limits->max)},
                                {"step", valueJson(limits->step)}};
        }
    }
    if (const auto unit = unitOf(param); !unit.empty()) {
        object["unit"] = unit;
    }
    object["description"] = descriptionOf(param);
    return object;
}

nlohmann::json parameterJson(const ORV::SessionAPI::Param& param) {
    // The value is read once, so value, text and enum all describe the same reading.
    const ORV::ParamValue value = param.get();
    nlohmann::json object = fieldJson(param);
    object["value"] = valueJson(value);
    object["text"] = humanValue(param, value);
    if (param.isEnum()) {
        object["enum"] = enumerationNameOf(param, value);
    }
    return object;
}

} // namespace vexa::host
