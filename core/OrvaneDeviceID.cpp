#include <VexaAPI/OrvaneDeviceID.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>

namespace ORV {

bool isSerialNumberEqual(const OrvaneDeviceID& a, const OrvaneDeviceID& b) {
    // Only the common prefix counts: some devices report a truncated or empty serial string,
    // and they must still be recognised as the same device.
    const size_t n = std::min(a.serialNumber.size(), b.serialNumber.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a.serialNumber[i]);
        const auto cb = static_cast<unsigned char>(b.serialNumber[i]);
        if (std::toupper(ca) != std::toupper(cb)) {
            return false;
        }
    }
    return true;
}

bool operator==(const OrvaneDeviceID& a, const OrvaneDeviceID& b) {
    return a.vid == b.vid && a.pid == b.pid && isSerialNumberEqual(a, b);
}

bool operator!=(const OrvaneDeviceID& a, const OrvaneDeviceID& b) {
    return !(a == b);
}

std::ostream& operator<<(std::ostream& os, const OrvaneDeviceID& id) {
    return os << fmt::format("VID: {:#06x}, PID: {:#06x}, SN: {}", unsigned{id.vid},
                             unsigned{id.pid}, id.serialNumber);
}

} // namespace ORV
