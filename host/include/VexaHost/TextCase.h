#pragma once

#include <string_view>

namespace vexa::host {

// Serial numbers, model names, enumeration entries and words people type match in any case
// (ASCII only: none of them holds anything else).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace vexa::host
