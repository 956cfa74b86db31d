#pragma once

#include <VexaAPI/VexaAPI.h>

#include <string_view>
#include <vector>

namespace vexa::host {

// The parameters shown as level meters, in catalogue order. With a prefix: the readable
// numbers under it. Without: the numbers of the /level message, or, for a model without
// one, the numbers the device reports by itself (readable, not writable, polled) that are
// levels or gain reductions.
std::vector<ORV::SessionAPI::Param> meterParams(const ORV::SessionAPI& session,
                                                std::string_view prefix);

} // namespace vexa::host
