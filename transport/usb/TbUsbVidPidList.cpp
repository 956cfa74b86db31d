/*
 * Each entry applies its own rule, so a wildcard entry accepts any product of its vendor.
 */
#include "transport/usb/TbUsbVidPidList.h"

#include <algorithm>

namespace Pellix {

bool TbUsbVidPidList::Accepts(uint16_t vendor, uint16_t product) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const TbUsbVidPid& entry) { return entry.Accepts(vendor, product); });
}

} // namespace Pellix
