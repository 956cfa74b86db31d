#pragma once

#include <VexaAPI/VexaAPI.h>

#include <iosfwd>
#include <vector>

namespace vexactl {

// How `show` lists parameters for people.
enum class ListingLevel {
    Values,       // key and value
    Descriptions, // key and description
    Details,      // key, value, access, type, range or enumeration names, description
};

// One line per parameter, keys aligned. Values are shown as people read them (see
// humanValue); a write-only key shows "(write-only)".
void printListing(std::ostream& out, ListingLevel level,
                  const std::vector<ORV::SessionAPI::Param>& params);

} // namespace vexactl
