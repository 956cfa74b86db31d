#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ORV {

// Every parameter value that crosses the library's interface. The order of the
// alternatives is fixed: type checks, printing and conversions dispatch on the index.
using ParamValue = std::variant<int32_t, uint32_t, float, std::string, bool>;

} // namespace ORV
