#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ORV {

// The 60-byte metadata header that a firmware image of the family carries somewhere inside
// it, found by the 16-character marker "QD#IMG#METADATA#" at its offset 8.
using QDImgHeader = std::array<uint8_t, 60>;

// The first valid image header in `data`: the marker with room for the 8 bytes before it and
// the rest of the header, header format 1, magic 0xE1BEADDE, an image length L that is not 0,
// and the checksum stored at L + O (O and N from the header) equal to the CRC-32 of the
// image's L bytes. A length of all ones stands for the whole of `data`. Empty when there is
// none. Offsets and lengths come from the file: nothing outside `data` is ever read.
VEXAAPI_EXPORT std::optional<QDImgHeader> extractQDImgHeader(std::span<const uint8_t> data);

// A firmware image with the vendor/product it is meant for and the version it carries. Two
// containers are accepted: a file ending with the DFU 1.1 file suffix (checked, then removed
// from the bytes to send) and a file carrying an image header (sent whole).
class VEXAAPI_EXPORT OrvaneDeviceFWHolder {
public:
    OrvaneDeviceFWHolder() = default;
    // Reads the whole file; a missing or unreadable file throws std::ios_base::failure.
    explicit OrvaneDeviceFWHolder(const std::string& path);
    explicit OrvaneDeviceFWHolder(const std::vector<uint8_t>& data);
    explicit OrvaneDeviceFWHolder(std::vector<uint8_t>&& data);

    // Recognises the container of `image` and fills vid, pid and version; throws
    // std::invalid_argument "Invalid firmware file" when neither container is found.
    void extractInfo();
    // Checks the DFU file suffix of `data` (signature, at least 80 bytes, dwCRC) and, when it
    // holds, takes vid, pid and version from it.
    bool parseSuffix(const std::vector<uint8_t>& data);

    uint16_t vid = 0;
    uint16_t pid = 0;
    OrvaneDeviceVersionTriple version;
    std::vector<uint8_t> image;
};

} // namespace ORV
