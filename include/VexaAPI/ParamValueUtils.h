#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// Conversions between parameter values, text and numbers. Every function here is
// stateless; the only state touched is the flags of the stream the display operator
// writes to.
namespace ORV::Utils {

// Reads `text` as the type T. Integers take the prefixes 0x/0X (hex) and 0b/0B (binary);
// a signed value may carry a "-" after the prefix. Returns false, and leaves `out` as it
// was, when the text is not accepted (the float form stores 0.0 before trying).
template <typename T> bool parse_string(std::string_view text, T& out);
template <> VEXAAPI_EXPORT bool parse_string<int32_t>(std::string_view text, int32_t& out);
template <> VEXAAPI_EXPORT bool parse_string<uint32_t>(std::string_view text, uint32_t& out);
template <> VEXAAPI_EXPORT bool parse_string<float>(std::string_view text, float& out);
template <> VEXAAPI_EXPORT bool parse_string<bool>(std::string_view text, bool& out);

// As parse_string, but a refused text raises std::runtime_error "from_string failed.".
// The ParamValue form parses the text as the alternative the value already holds and
// raises "String {} can't be converted to {}" when it cannot.
template <typename T> void from_string(std::string_view text, T& out);
template <> VEXAAPI_EXPORT void from_string<int32_t>(std::string_view text, int32_t& out);
template <> VEXAAPI_EXPORT void from_string<uint32_t>(std::string_view text, uint32_t& out);
template <> VEXAAPI_EXPORT void from_string<float>(std::string_view text, float& out);
template <> VEXAAPI_EXPORT void from_string<bool>(std::string_view text, bool& out);
template <> VEXAAPI_EXPORT void from_string<ParamValue>(std::string_view text, ParamValue& out);

// Converts `x` into the alternative `value` already holds; a valueless value stays so.
template <typename T> void from_any(T x, ParamValue& value);
template <> VEXAAPI_EXPORT void from_any<std::string_view>(std::string_view x, ParamValue& value);
template <> VEXAAPI_EXPORT void from_any<int32_t>(int32_t x, ParamValue& value);
template <> VEXAAPI_EXPORT void from_any<float>(float x, ParamValue& value);
template <> VEXAAPI_EXPORT void from_any<bool>(bool x, ParamValue& value);

// Numeric value of `value`; a string leaves `out` unchanged, a valueless value raises
// std::bad_variant_access.
template <typename T> void to_any(const ParamValue& value, T& out);
template <> VEXAAPI_EXPORT void to_any<double>(const ParamValue& value, double& out);

// Text of `x` as a default-formatted stream writes it; a ParamValue gives its display
// format (see operator<< below).
template <typename T> std::string to_string(const T& x);
template <> VEXAAPI_EXPORT std::string to_string<ParamValue>(const ParamValue& x);
template <> VEXAAPI_EXPORT std::string to_string<int32_t>(const int32_t& x);
template <> VEXAAPI_EXPORT std::string to_string<uint32_t>(const uint32_t& x);
template <> VEXAAPI_EXPORT std::string to_string<float>(const float& x);
template <> VEXAAPI_EXPORT std::string to_string<bool>(const bool& x);

} // namespace ORV::Utils

namespace ORV {

// Display format: -5, 5u, 12.5f / 40.0f, strings with non-printable bytes blanked and
// trailing blanks dropped, bools as true/false (switches boolalpha on for the stream).
VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os, const ParamValue& value);

} // namespace ORV

// Name of `value` in `enumeration`: only unsigned and bool values are looked up; anything
// else, or a value with no entry, gives "!INVALID!".
VEXAAPI_EXPORT std::string_view get(const ORV::PackedStructView::Enum& enumeration,
                                    const ORV::ParamValue& value);
