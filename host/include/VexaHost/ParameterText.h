#pragma once

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

// The kind of value a field holds, from the alternative its type letter asks for.
enum class ValueKind { Signed, Unsigned, Float, Text, Bool };

ValueKind valueKindOf(const ORV::SessionAPI::Param& param);
// The longest text a text field takes (its size in bytes).
std::size_t textCapacityOf(const ORV::SessionAPI::Param& param);

// The unit the field's description or key names: "dB", "%", "ms", "Hz", "V"; empty when
// there is none.
std::string unitOf(const ORV::SessionAPI::Param& param);

// A number as people read it, with the unit when there is one: "48000", "-30.0 dB",
// "12.5 %". Floats keep at least one decimal and never show "-0.0".
std::string humanNumber(const ORV::ParamValue& value, std::string_view unit);
// The value of a parameter as people read it: numbers as above, "true"/"false", text as
// displayed, an enumerated value as "NAME (2)".
std::string humanValue(const ORV::SessionAPI::Param& param, const ORV::ParamValue& value);
// "0 to 80 dB", "-60.0 to 0.0 dB in steps of 0.5"; empty when the field has no range
// (text, bools and unbounded floats).
std::string humanRange(const ORV::SessionAPI::Param& param);
// "NULL (0), RESET_DEFAULT (1), ..." for an enumerated field, at most `limit` names.
std::string enumerationNames(const ORV::SessionAPI::Param& param, std::size_t limit = 24);
// The field's description without its trailing line feed.
std::string descriptionOf(const ORV::SessionAPI::Param& param);
// "rw", "r-" or "-w".
std::string accessOf(const ORV::SessionAPI::Param& param);

// "int", "uint", "float", "str" or "bool".
std::string_view valueTypeName(const ORV::ParamValue& value);
// The library's display text of a value ("12.5f", "2u").
std::string displayText(const ORV::ParamValue& value);
// The value as a JSON scalar of the same kind (strings as displayed).
nlohmann::json valueJson(const ORV::ParamValue& value);
// The name of an enumerated value, or "!INVALID!" when it names no entry.
std::string enumerationNameOf(const ORV::SessionAPI::Param& param, const ORV::ParamValue& value);
// Everything about one parameter: key, typed value, display text, type, access,
// enumeration, limits, unit and description.
nlohmann::json parameterJson(const ORV::SessionAPI::Param& param);
// The same without the value, for describing a key space.
nlohmann::json fieldJson(const ORV::SessionAPI::Param& param);

} // namespace vexa::host
