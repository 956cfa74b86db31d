#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ORV::Emulation {

namespace {

constexpr std::string_view kMarker = "QD#IMG#METADATA#";
constexpr size_t kMarkerOffset = 8;
constexpr uint16_t kHeaderFormat = 1;
constexpr uint32_t kMagic = 0xE1BEADDE;
constexpr uint64_t kWholeBuffer = ~uint64_t{0};
// Where the header puts the checksum of the image it describes: right behind the image.
constexpr uint16_t kChecksumLength = 4;

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
void put(std::vector<uint8_t>& v, size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        v[at + i] = uint8_t(value >> (8 * i));
    }
}

// CRC-32 as zlib computes it (reflected 0x04C11DB7, initial and final inversion).
uint32_t crc32(std::span<const uint8_t> bytes) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

bool intact(std::span<const uint8_t> image, const uint8_t* header) {
    if (le16(header + 2) != kHeaderFormat || le32(header + 4) != kMagic) {
        return false;
    }
    const uint64_t length = le64(header + 48);
    const uint64_t checksumOffset = le16(header + 56);
    const uint64_t checksumLength = le16(header + 58);
    if (length == 0) {
        return false;
    }
    const uint64_t covered = length == kWholeBuffer ? image.size() : length;
    // Checked in this order so that no sum can wrap around.
    if (covered > image.size() || checksumOffset + checksumLength > image.size() - covered) {
        return false;
    }
    uint32_t stored = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(checksumLength, 4); ++i) {
        stored |= uint32_t(image[covered + checksumOffset + i]) << (8 * i);
    }
    return stored == crc32(image.first(covered));
}

} // namespace

std::optional<ImageHeaderBytes> findImageHeader(std::span<const uint8_t> image) {
    const auto marker = std::as_bytes(std::span(kMarker.data(), kMarker.size()));
    auto from = image.begin();
    for (;;) {
        const auto found = std::search(from, image.end(), marker.begin(), marker.end(),
                                       [](uint8_t a, std::byte b) { return a == uint8_t(b); });
        if (found == image.end()) {
            return std::nullopt;
        }
        const size_t at = size_t(found - image.begin());
        if (at >= kMarkerOffset && at - kMarkerOffset + 60 <= image.size() &&
            intact(image, &image[at - kMarkerOffset])) {
            ImageHeaderBytes header;
            std::memcpy(header.data(), &image[at - kMarkerOffset], header.size());
            return header;
        }
        from = found + 1;
    }
}

OrvaneDeviceVersionTriple headerFirmwareVersion(const ImageHeaderBytes& header) {
    return {le16(&header[40]), le16(&header[42]), le16(&header[44])};
}

std::vector<uint8_t> makeFirmwareImage(uint16_t vendorId, uint16_t productId,
                                       OrvaneDeviceVersionTriple version, size_t size,
                                       uint32_t seed) {
    size = std::max<size_t>(size, 64);
    std::vector<uint8_t> image(size);
    // Filler that differs from image to image and from block to block.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& b : image) {
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
    put(image, 0, 0x5AA5, 2);
    put(image, 2, kHeaderFormat, 2);
    put(image, 4, kMagic, 4);
    std::memcpy(&image[kMarkerOffset], kMarker.data(), kMarker.size());
    put(image, 32, productId, 2);
    put(image, 34, vendorId, 2);
    put(image, 40, version.major, 2);
    put(image, 42, version.minor, 2);
    put(image, 44, version.patch, 2);
    const size_t covered = size - kChecksumLength;
    put(image, 48, covered, 8);
    put(image, 56, 0, 2);
    put(image, 58, kChecksumLength, 2);
    put(image, covered, crc32(std::span(image).first(covered)), 4);
    return image;
}

} // namespace ORV::Emulation
