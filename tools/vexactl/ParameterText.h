#pragma once

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vexactl {

// The value `text` stands for in the parameter's own type: a number or bool as the
// library reads text (0x1F, -12.5, true), or the name of one of the parameter's
// enumeration entries. Raises ToolError (bad input) with the reason when the text is not
// such a value; range and step are left to the parameter's own checks.
ORV::ParamValue parseParameterValue(const ORV::SessionAPI::Param& param, std::string_view text);

// "int", "uint", "float", "str" or "bool".
std::string_view valueTypeName(const ORV::ParamValue& value);
// The display text of a value ("12.5f", "2u"), as the session prints it.
std::string displayText(const ORV::ParamValue& value);
// The value as a JSON scalar of the same kind (strings as displayed).
nlohmann::json valueJson(const ORV::ParamValue& value);
// Everything about one parameter: key, value, display text, type, access, enumeration
// name of the value, limits and description.
nlohmann::json parameterJson(const ORV::SessionAPI::Param& param);

} // namespace vexactl
