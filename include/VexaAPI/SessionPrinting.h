#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/SessionAPI.h>

#include <iosfwd>
#include <span>
#include <utility>

namespace ORV {

// Unscoped: hosts may name a level as ORV::Details as well as ORV::PrintDetailLevel::Details.
enum PrintDetailLevel : int {
    Values = 0,       // "key : value" per parameter
    Details = 1,      // a table with access, type, range and description, then enumerations
    Descriptions = 2, // the description of each parameter
};

// "key: value" plus " (NAME)" for an enumerated field; no line feed.
VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os, const SessionAPI::Param& param);
// "1 (MIC), 2 (HEADPHONE), " — every entry followed by ", ".
VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os,
                                        const PackedStructView::Enum& enumeration);
// Every parameter of the session at Details.
VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os, const SessionAPI& session);
VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os,
                                        const std::pair<PrintDetailLevel, const SessionAPI&>& what);
VEXAAPI_EXPORT std::ostream&
operator<<(std::ostream& os, const std::pair<PrintDetailLevel, const SessionAPI::Param>& what);
VEXAAPI_EXPORT std::ostream&
operator<<(std::ostream& os,
           const std::pair<PrintDetailLevel, const std::span<const SessionAPI::Param>>& what);
// The parameters at Values.
VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os,
                                        const std::span<SessionAPI::Param>& params);

} // namespace ORV

// Prints the parameters at the given level; any level outside the enumeration prints as
// Values. Leaves the stream with a space fill, its last adjustment and, once a bool was
// printed, boolalpha.
VEXAAPI_EXPORT void printParams(std::ostream& os, ORV::PrintDetailLevel level,
                                std::span<const ORV::SessionAPI::Param> params);
