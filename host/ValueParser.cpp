/*
 * Turns typed text or JSON values into the typed value a session field holds, refusing anything it
 * cannot hold with an InvalidValue Error whose details carry the key, the text and data about the
 * reason. parseValue picks a reader by the field's value kind: enumerated Unsigned or Bool fields
 * match entry names or numbers, Bool fields take yes/no words, text is checked against capacity,
 * and numbers are parsed strictly and checked against the field's limits or its encoding's range.
 * Every result then goes through confirmWithLibrary. parseJsonValue maps JSON types onto the same
 * path, mostly by turning them into text.
 */
#include <VexaHost/TextCase.h>
#include <VexaHost/ValueParser.h>

#include <VexaHost/Error.h>
#include <VexaHost/ParameterText.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace vexa::host {

namespace {

// Only leading blanks go; trailing blanks stay, so the number readers fail on them because
// from_chars must reach the end.
std::string_view skipLeadingBlanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    return text;
}

// Throws on every call, so callers can dereference an optional right after it; the given details
// gain "key" and "value", replacing any members of those names.
[[noreturn]] void refuse(const ORV::SessionAPI::Param& param, std::string_view text,
                         const std::string& reason, nlohmann::json details = {}) {
    details["key"] = std::string(param.key());
    details["value"] = std::string(text);
    throw Error(ErrorCode::InvalidValue, fmt::format("{}: \"{}\" {}", param.key(), text, reason),
                std::move(details));
}

// A whole integer: blanks, an optional sign, then decimal digits or 0x and hexadecimal
// digits, and nothing after them. Magnitudes beyond 64 bits saturate (they are out of
// every field's range anyway).
struct WholeNumber {
    bool negative = false;
    // Kept apart from the sign, so "-0x10" reads as negative with magnitude 16.
    uint64_t magnitude = 0;
};

std::optional<WholeNumber> readWholeNumber(std::string_view text) {
    text = skipLeadingBlanks(text);
    WholeNumber number;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        number.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The prefix is looked for after the sign, so "-0x1F" is negative 31; "0x" alone leaves
    // nothing and fails below.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const auto* end = text.data() + text.size();
    // from_chars on an unsigned type takes no sign itself, so "+-5" stops at the first character
    // and fails the end check.
    const auto [ptr, ec] = std::from_chars(text.data(), end, number.magnitude, base);
    if (ptr != end) {
        return std::nullopt;
    }
    // An out-of-range result still consumes every digit, so the end check passes first and the
    // magnitude is pinned at the 64-bit maximum.
    if (ec == std::errc::result_out_of_range) {
        number.magnitude = std::numeric_limits<uint64_t>::max();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return number;
}

// A whole decimal number with an optional fraction and exponent.
std::optional<double> readDecimal(std::string_view text) {
    text = skipLeadingBlanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take "inf", "nan" and (with the hex format) "0x1p3": only
    // digits, one point and an exponent are numbers here.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' ||
                   c == 'E' || c == '+' || c == '-';
        })) {
        return std::nullopt;
    }
    // After one sign the text must begin with a digit or a point, which rules out "e5", "--5" and
    // a bare sign.
    if (!std::isdigit(static_cast<unsigned char>(text.front())) && text.front() != '.') {
        return std::nullopt;
    }
    double value = 0.0;
    const auto* end = text.data() + text.size();
    // The general format takes ".5", "5." and "1e3"; a lone "." consumes nothing and fails the end
    // check.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ptr != end) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        // Too large in magnitude, or so small it rounds to zero.
        const auto exponent = text.find_first_of("eE");
        // A minus after the exponent marker means underflow: "1e-400" becomes 0, "1e400" becomes
        // infinity and "-1e400" minus infinity, which checkRange then reports as too large or too
        // small.
        const bool tiny = exponent != std::string_view::npos &&
                          text.substr(exponent + 1).find('-') != std::string_view::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

double numeric(const ORV::ParamValue& value) {
    double number = 0.0;
    ORV::Utils::to_any<double>(value, number);
    return number;
}

// The range a value of `kind` must lie in: the field's limits, else its encoding's.
std::pair<double, double> rangeOf(const ORV::SessionAPI::Param& param, ValueKind kind) {
    // Declared limits replace the encoding's range entirely, so a field limited to 0..100 refuses
    // 200 though it fits every encoding.
    if (const auto limits = param.limits()) {
        return {numeric(limits->min), numeric(limits->max)};
    }
    switch (kind) {
    case ValueKind::Signed:
        return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case ValueKind::Unsigned:
        return {0.0, std::numeric_limits<uint32_t>::max()};
    default:
        return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    }
}

void checkRange(const ORV::SessionAPI::Param& param, std::string_view text, ValueKind kind,
                double value) {
    const auto [min, max] = rangeOf(param, kind);
    // With limits 0..100, a value of 150 gives "is too large (the range is ...)" and details min 0
    // and max 100; humanRange's wording is used when it gives any.
    if (value < min || value > max) {
        auto range = humanRange(param);
        if (range.empty()) {
            range = fmt::format("{} to {}", min, max);
        }
        refuse(param, text,
               fmt::format("is too {} (the range is {})", value < min ? "small" : "large", range),
               {{"min", min}, {"max", max}});
    }
}

ORV::ParamValue parseEnumerated(const ORV::SessionAPI::Param& param, std::string_view text,
                                ValueKind kind) {
    // Reached only from parseValue, when param.isEnum() holds.
    const auto entries = param.getEnum();
    const auto trimmed = skipLeadingBlanks(text);
    std::optional<uint32_t> chosen;
    // Names are tried before numbers, so an entry named "1" wins over the entry whose value is 1.
    for (const auto& entry : *entries) {
        if (equalsIgnoringCase(entry.name, trimmed)) {
            chosen = entry.value;
            break;
        }
    }
    if (!chosen) {
        // Failing a name, the text is read as a whole number that must equal some entry's value:
        // "0x2" matches value 2, and negative numbers never match.
        if (const auto number = readWholeNumber(text); number && !number->negative) {
            const auto it = std::find_if(entries->begin(), entries->end(), [&](const auto& e) {
                return e.value == number->magnitude;
            });
            if (it != entries->end()) {
                chosen = it->value;
            }
        }
    }
    if (!chosen) {
        nlohmann::json names = nlohmann::json::array();
        for (const auto& entry : *entries) {
            names.push_back(std::string(entry.name));
        }
        refuse(param, text, fmt::format("is not one of {}", enumerationNames(param)),
               {{"valid", names}});
    }
    // For a Bool enumeration any nonzero entry value becomes true.
    if (kind == ValueKind::Bool) {
        return ORV::ParamValue(*chosen != 0);
    }
    return ORV::ParamValue(*chosen);
}

ORV::ParamValue parseBool(const ORV::SessionAPI::Param& param, std::string_view text) {
    // Only these eight words count; anything else, such as "2" or "y", is refused below.
    static constexpr std::array<std::string_view, 4> kTrue{"true", "on", "yes", "1"};
    static constexpr std::array<std::string_view, 4> kFalse{"false", "off", "no", "0"};
    const auto trimmed = skipLeadingBlanks(text);
    for (auto word : kTrue) {
        if (equalsIgnoringCase(word, trimmed)) {
            return ORV::ParamValue(true);
        }
    }
    for (auto word : kFalse) {
        if (equalsIgnoringCase(word, trimmed)) {
            return ORV::ParamValue(false);
        }
    }
    refuse(param, text, "is not a yes/no value (true/false, on/off, yes/no, 1/0)");
}

bool isZero(const ORV::ParamValue& value) {
    // Zero means equal to the alternative type's default: an empty string, false, 0 or 0.0.
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v.empty();
            } else {
                return v == T{};
            }
        },
        value);
}

// The last guard: whatever the library itself would still refuse. A write-only message
// (a trigger) that stays all zero is simply not sent, so its zero entry ("NULL") stands
// for "nothing" even where the field's range starts above it.
void confirmWithLibrary(const ORV::SessionAPI::Param& param, std::string_view text,
                        const ORV::ParamValue& value) {
    // A field that cannot be read skips every check when the value is zero, so a trigger's zero
    // entry passes even below the field's range.
    if (!param.isReadable() && isZero(value)) {
        return;
    }
    // Only writable fields are put to the library's set_check.
    if (param.isWritable() && !param.set_check(value)) {
        refuse(param, text, "is not accepted by this field");
    }
}

} // namespace

ORV::ParamValue parseValue(const ORV::SessionAPI::Param& param, std::string_view text) {
    const auto kind = valueKindOf(param);
    ORV::ParamValue value;
    // Only Unsigned and Bool enumerations are matched by entry; an enumerated field of another
    // kind is parsed by its kind in the switch.
    if (param.isEnum() && (kind == ValueKind::Unsigned || kind == ValueKind::Bool)) {
        value = parseEnumerated(param, text, kind);
    } else {
        switch (kind) {
        case ValueKind::Bool:
            value = parseBool(param, text);
            break;
        case ValueKind::Text:
            // size() counts bytes, so a multi-byte UTF-8 character takes several places of the
            // capacity.
            if (text.size() > textCapacityOf(param)) {
                refuse(param, text,
                       fmt::format("is too long: the field takes at most {} characters",
                                   textCapacityOf(param)),
                       {{"length", textCapacityOf(param)}});
            }
            value = ORV::ParamValue(std::string(text));
            break;
        case ValueKind::Float: {
            const auto number = readDecimal(text);
            if (!number) {
                refuse(param, text, "is not a number");
            }
            checkRange(param, text, kind, *number);
            // The range is checked on the double; the float cast then rounds, so 0.1 is stored as
            // the nearest float.
            value = ORV::ParamValue(static_cast<float>(*number));
            break;
        }
        case ValueKind::Signed:
        case ValueKind::Unsigned: {
            const auto number = readWholeNumber(text);
            if (!number) {
                refuse(param, text, "is not a whole number");
            }
            // Saturated magnitudes are far outside any 32-bit range, so the range check
            // below names them too small or too large.
            const double magnitude = static_cast<double>(number->magnitude);
            const double signedValue = number->negative ? -magnitude : magnitude;
            checkRange(param, text, kind, signedValue);
            if (kind == ValueKind::Signed) {
                // Negation comes before the cast, so "-0x10" becomes -16.
                value = ORV::ParamValue(static_cast<int32_t>(signedValue));
            } else {
                value = ORV::ParamValue(static_cast<uint32_t>(signedValue));
            }
            break;
        }
        }
    }
    // Each branch ends here, so enumerated and text values also get the library's check.
    confirmWithLibrary(param, text, value);
    return value;
}

ORV::ParamValue parseJsonValue(const ORV::SessionAPI::Param& param, const nlohmann::json& value) {
    if (value.is_string()) {
        // A JSON string takes the same path as typed text, so "on" or "0x10" work as on a command
        // line.
        return parseValue(param, value.get<std::string>());
    }
    const auto kind = valueKindOf(param);
    if (value.is_boolean()) {
        if (kind != ValueKind::Bool) {
            refuse(param, value.dump(), "is not a value of this field");
        }
        // Returned as is, without going through parseValue.
        return ORV::ParamValue(value.get<bool>());
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        if (kind == ValueKind::Text) {
            refuse(param, value.dump(), "is not text");
        }
        // Integers go through their decimal dump: a Bool field then reads 1 or 0 as yes/no words,
        // and a Float field reads 3 as 3.0.
        return parseValue(param, value.dump());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (kind == ValueKind::Float) {
            // fmt's shortest form rereads to the same double, and exponents such as "1e+20" are
            // still accepted by readDecimal.
            return parseValue(param, fmt::format("{}", number));
        }
        // 24.0 is a whole number even though JSON writers may spell it so.
        if ((kind == ValueKind::Signed || kind == ValueKind::Unsigned) &&
            std::trunc(number) == number && std::abs(number) < 1e18) {
            return parseValue(param, fmt::format("{}", static_cast<int64_t>(number)));
        }
        refuse(param, value.dump(), "is not a whole number");
    }
    // Null, arrays and objects end here.
    refuse(param, value.dump(), "is not a value of this field");
}

} // namespace vexa::host
