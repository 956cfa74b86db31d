/*
 * Converts parameter values to and from text and between the variant's alternatives, whose order
 * the switches below take as int32_t, uint32_t, float, std::string, bool. The parse_string
 * specialisations parse without throwing; from_string wraps them and throws on failure.
 * from_string and from_any on a ParamValue keep its current alternative and convert the input into
 * that type. operator<< gives the display form, with a type suffix for unsigned and float values,
 * and the free get maps an enumerated value to its entry name.
 */
#include <VexaAPI/ParamValueUtils.h>

#include "session/Saturate.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace ORV::Utils {
namespace {

// The base chosen from an optional prefix, and the text left after that prefix.
struct IntegerText {
    int base = 10;
    std::string_view digits;
};

// "0x1F" gives base 16 with "1F", and "0b101" gives base 2 with "101". The prefix is looked for
// before any sign, so "0x-10" becomes base 16 with "-10".
IntegerText splitPrefix(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0') {
        if (text[1] == 'x' || text[1] == 'X')
            return {16, text.substr(2)};
        if (text[1] == 'b' || text[1] == 'B')
            return {2, text.substr(2)};
    }
    return {10, text};
}

// Reads an unsigned magnitude the way std::from_chars does: no sign, no blanks, stops at
// the first character that is not a digit of the base.
bool readMagnitude(std::string_view digits, int base, uint32_t& out) {
    uint32_t value = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    (void)ptr;
    // A failure (no leading digit, or a value above 4294967295) leaves out unchanged. Since ptr is
    // dropped, characters after the digits are not checked, so "12ab" reads as 12.
    if (ec != std::errc{})
        return false;
    out = value;
    return true;
}

// Names the variant's current alternative in the conversion error text; any index past 3 gives
// "bool".
constexpr std::string_view typeName(size_t index) {
    switch (index) {
    case 0:
        return "int32_t";
    case 1:
        return "uint32_t";
    case 2:
        return "float";
    case 3:
        return "std::string";
    default:
        return "bool";
    }
}

// Formats through the stream operator, so a ParamValue goes through the operator<< defined below.
template <typename T> std::string streamText(const T& x) {
    std::ostringstream os;
    os << x;
    return os.str();
}

} // namespace

template <> bool parse_string<int32_t>(std::string_view text, int32_t& out) {
    // The sign is taken after the prefix, and the magnitude is read unsigned so that the range
    // check below can see the one value only a negative number reaches.
    auto [base, digits] = splitPrefix(text);
    bool negative = false;
    if (!digits.empty() && digits.front() == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    uint32_t magnitude = 0;
    if (!readMagnitude(digits, base, magnitude))
        return false;
    if (negative) {
        // "-2147483648" gives magnitude 2147483648, and 0u - 2147483648u converts back to
        // INT32_MIN; one more fails.
        if (magnitude > 2147483648u)
            return false;
        out = static_cast<int32_t>(0u - magnitude);
        return true;
    }
    // Without a sign, "2147483648" is refused, while "-2147483648" is accepted above.
    if (magnitude > 2147483647u)
        return false;
    out = static_cast<int32_t>(magnitude);
    return true;
}

template <> bool parse_string<uint32_t>(std::string_view text, uint32_t& out) {
    // No sign is taken here, and from_chars on an unsigned type refuses '-', so "-1" fails.
    const auto [base, digits] = splitPrefix(text);
    return readMagnitude(digits, base, out);
}

template <> bool parse_string<float>(std::string_view text, float& out) {
    // std::stof skips leading blanks and stops at the first character it cannot use, so "1.5x"
    // gives 1.5. Text it cannot start on, and values past the float range such as "1e40", return
    // false with out left at 0.
    out = 0.0f;
    try {
        out = std::stof(std::string(text));
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// Only these three spellings of each word are accepted; anything else must be a decimal number,
// where "2" gives true and "0" gives false.
template <> bool parse_string<bool>(std::string_view text, bool& out) {
    if (text == "TRUE" || text == "true" || text == "True") {
        out = true;
        return true;
    }
    if (text == "FALSE" || text == "false" || text == "False") {
        out = false;
        return true;
    }
    uint32_t number = 0;
    if (!readMagnitude(text, 10, number))
        return false;
    out = number != 0;
    return true;
}

namespace {
// Writes out only after a successful parse, so out keeps its old value when the throw happens.
template <typename T> void fromStringOrThrow(std::string_view text, T& out) {
    T parsed{};
    if (!parse_string<T>(text, parsed))
        throw std::runtime_error("from_string failed.");
    out = parsed;
}

// The error names the value's current type, and on success the value keeps the same alternative.
template <typename T> void parseInto(std::string_view text, ParamValue& value) {
    T parsed{};
    if (!parse_string<T>(text, parsed))
        throw std::runtime_error(
            fmt::format("String {} can't be converted to {}", text, typeName(value.index())));
    value = parsed;
}
} // namespace

template <> void from_string<int32_t>(std::string_view text, int32_t& out) {
    fromStringOrThrow(text, out);
}
template <> void from_string<uint32_t>(std::string_view text, uint32_t& out) {
    fromStringOrThrow(text, out);
}
template <> void from_string<float>(std::string_view text, float& out) {
    fromStringOrThrow(text, out);
}
template <> void from_string<bool>(std::string_view text, bool& out) {
    fromStringOrThrow(text, out);
}

// The target type is whichever alternative the value already holds; a string takes the text
// verbatim, and a valueless variant is left as it is.
template <> void from_string<ParamValue>(std::string_view text, ParamValue& value) {
    switch (value.index()) {
    case 0:
        parseInto<int32_t>(text, value);
        break;
    case 1:
        parseInto<uint32_t>(text, value);
        break;
    case 2:
        parseInto<float>(text, value);
        break;
    case 3:
        value = std::string(text);
        break;
    case 4:
        parseInto<bool>(text, value);
        break;
    default: // valueless
        break;
    }
}

template <> void from_any<std::string_view>(std::string_view x, ParamValue& value) {
    from_string<ParamValue>(x, value);
}

template <> void from_any<int32_t>(int32_t x, ParamValue& value) {
    switch (value.index()) {
    case 0:
        value = x;
        break;
    case 1:
        // The cast wraps modulo 2^32, so -1 becomes 4294967295.
        value = static_cast<uint32_t>(x);
        break;
    case 2:
        value = static_cast<float>(x);
        break;
    case 3:
        // Uses to_string<int32_t>, so the text carries no suffix: 5 becomes "5".
        value = to_string<int32_t>(x);
        break;
    case 4:
        value = x != 0;
        break;
    default:
        break;
    }
}

template <> void from_any<float>(float x, ParamValue& value) {
    switch (value.index()) {
    case 0:
        // Truncates toward zero and saturates: 3.9 gives 3, 1e10 gives INT32_MAX, NaN gives 0.
        value = saturateToInt32(x);
        break;
    case 1:
        // Negative values and NaN give 0, so -1.5 gives 0.
        value = saturateToUint32(x);
        break;
    case 2:
        value = x;
        break;
    case 3:
        value = to_string<float>(x);
        break;
    case 4:
        value = x != 0.0f;
        break;
    default:
        break;
    }
}

template <> void from_any<bool>(bool x, ParamValue& value) {
    switch (value.index()) {
    case 0:
        value = static_cast<int32_t>(x ? 1 : 0);
        break;
    case 1:
        value = static_cast<uint32_t>(x ? 1u : 0u);
        break;
    case 2:
        value = x ? 1.0f : 0.0f;
        break;
    case 3:
        // to_string<bool> streams without boolalpha, so the text is "1" or "0", not "true" or
        // "false".
        value = to_string<bool>(x);
        break;
    case 4:
        value = x;
        break;
    default:
        break;
    }
}

template <> void to_any<double>(const ParamValue& value, double& out) {
    // A string value leaves out unchanged, and bool gives 1.0 or 0.0.
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                out = v ? 1.0 : 0.0;
            else if constexpr (!std::is_same_v<T, std::string>)
                out = static_cast<double>(v);
        },
        value);
}

// to_string<ParamValue> carries the display suffixes ("5u", "1.5f"), while the typed overloads
// below use plain stream formatting ("5", "1.5").
template <> std::string to_string<ParamValue>(const ParamValue& x) {
    return streamText(x);
}
template <> std::string to_string<int32_t>(const int32_t& x) {
    return streamText(x);
}
template <> std::string to_string<uint32_t>(const uint32_t& x) {
    return streamText(x);
}
template <> std::string to_string<float>(const float& x) {
    return streamText(x);
}
template <> std::string to_string<bool>(const bool& x) {
    return streamText(x);
}

} // namespace ORV::Utils

namespace ORV {
namespace {

// Rounds to three decimals, trims trailing zeros but keeps one digit after the point, then appends
// 'f': 1.5 gives "1.500", then "1.5f"; 2 gives "2.0f"; 0.0004 gives "0.0f".
std::string floatText(float value) {
    std::string text = fmt::format("{:.3f}", value);
    while (text.size() >= 2 && text.back() == '0' && text[text.size() - 2] != '.')
        text.pop_back();
    text.push_back('f');
    return text;
}

// Turns every byte outside printable ASCII, including the zero padding of a text field, into a
// space, then trims trailing spaces: "ab\0\0" gives "ab", and text that is all padding gives "".
std::string printableText(const std::string& value) {
    std::string text = value;
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            c = ' ';
    }
    const auto end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

} // namespace

std::ostream& operator<<(std::ostream& os, const ParamValue& value) {
    switch (value.index()) {
    case 0:
        os << fmt::format("{}", std::get<int32_t>(value));
        break;
    case 1:
        // Unsigned values carry a 'u' suffix, so 5 prints as "5u"; signed values print bare.
        os << fmt::format("{}u", std::get<uint32_t>(value));
        break;
    case 2:
        os << floatText(std::get<float>(value));
        break;
    case 3:
        os << printableText(std::get<std::string>(value));
        break;
    case 4:
        os << std::boolalpha << std::get<bool>(value);
        break;
    default: // valueless: nothing to show
        break;
    }
    return os;
}

} // namespace ORV

// Looks an enumerated value up by number: only uint32_t, or bool as 0 or 1, is accepted, and any
// other alternative gives "!INVALID!". The first entry with an equal value wins, and a number with
// no entry gives "!INVALID!".
std::string_view get(const ORV::PackedStructView::Enum& enumeration, const ORV::ParamValue& value) {
    uint32_t number = 0;
    if (const auto* u = std::get_if<uint32_t>(&value))
        number = *u;
    else if (const auto* b = std::get_if<bool>(&value))
        number = *b ? 1u : 0u;
    else
        return "!INVALID!";
    for (const auto& entry : enumeration.entries) {
        if (entry.value == number)
            return entry.name;
    }
    return "!INVALID!";
}
