#pragma once

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <string_view>

namespace vexa::host {

// What people type, read strictly before anything reaches a device (the library's own
// conversions read the start of a number and ignore the rest):
// - integers: the whole text is one number, decimal or 0x hexadecimal, with an optional
//   sign and leading blanks ("+5", " 5", "0x1F"); "5abc", "5 ", "1e3", "24.5" are refused;
// - floats: decimal with an optional exponent; "nan", "inf" and hexadecimal are refused;
// - bools: true/false, on/off, yes/no, 1/0 in any case;
// - enumerated fields: an entry's name in any case, or the number of an entry;
// - text: at most the field's length;
// and the result lies inside the field's range. Raises Error (invalid-value) with a
// message that names the key once and says what would have been accepted.
ORV::ParamValue parseValue(const ORV::SessionAPI::Param& param, std::string_view text);

// The same for a value from a JSON document (a profile): numbers, bools and strings of the
// field's kind; a string is read as typed text, so "POSTVST" and "24" also do.
ORV::ParamValue parseJsonValue(const ORV::SessionAPI::Param& param, const nlohmann::json& value);

} // namespace vexa::host
