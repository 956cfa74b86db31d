#pragma once

#include <string>
#include <string_view>

namespace vexa::host {

// Text that came from a device (serial numbers, text fields) as a terminal may show it: a
// control character (C0, DEL, C1) or a byte that is not UTF-8 becomes "\xNN", so that a
// device cannot move the cursor, retitle the window or inject input through its strings.
std::string printable(std::string_view text);

} // namespace vexa::host
