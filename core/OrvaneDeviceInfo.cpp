/*
 * Converts a BCD release number into a version triple, and prints device info, leaving out the API
 * version in DFU mode.
 */
#include <VexaAPI/OrvaneDeviceInfo.h>

#include <fmt/format.h>

#include <ostream>

namespace ORV {

// The top two nibbles form a two-digit major: 0x1234 gives 12.3.4, and 0x0105 gives 1.0.5.
OrvaneDeviceVersionTriple releaseNumberFromBcd(uint16_t bcdDevice) {
    const unsigned b = bcdDevice;
    return OrvaneDeviceVersionTriple{static_cast<uint16_t>((b >> 12) * 10 + ((b >> 8) & 0xF)),
                                     static_cast<uint16_t>((b >> 4) & 0xF),
                                     static_cast<uint16_t>(b & 0xF)};
}

// The major is zero-padded to two digits, and VID and PID are printed as 0x-prefixed four-digit
// hex, such as 0x1234.
std::ostream& operator<<(std::ostream& os, const OrvaneDeviceInfo& info) {
    const auto& fw = info.fwVersion;
    if (info.inDFU) {
        return os << fmt::format(
                   "Device: {}, VID: {:#06x}, PID: {:#06x}, SN: {}, FW {:02d}.{}.{}, DFU",
                   info.product, unsigned{info.vid}, unsigned{info.pid}, info.serialNumber,
                   fw.major, fw.minor, fw.patch);
    }
    return os << fmt::format(
               "Device: {}, VID: {:#06x}, PID: {:#06x}, SN: {}, API: {}.{}, FW {:02d}.{}.{}",
               info.product, unsigned{info.vid}, unsigned{info.pid}, info.serialNumber,
               info.apiVersion.major, info.apiVersion.minor, fw.major, fw.minor, fw.patch);
}

} // namespace ORV
