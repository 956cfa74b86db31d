/*
 * Builds synthetic firmware images for emulated devices and reads the version back out of a
 * received image's header. makeFirmwareImage fills the buffer with seeded pseudo-random bytes,
 * then writes the header fields at fixed offsets, then appends a CRC-32 over everything before the
 * last four bytes. findImageHeader leaves the search and validation to the library's
 * extractQDImgHeader.
 */
#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <VexaAPI/Crc32.h>
#include <VexaAPI/OrvaneDeviceFWHolder.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ORV::Emulation {

namespace {

constexpr std::string_view kMarker = "QD#IMG#METADATA#";
constexpr size_t kMarkerOffset = 8;
constexpr uint16_t kHeaderFormat = 1;
constexpr uint32_t kMagic = 0xE1BEADDE;
// Where the header puts the checksum of the image it describes: right behind the image.
constexpr uint16_t kChecksumLength = 4;

// Reads a little-endian u16, the byte order that put writes.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
void put(std::vector<uint8_t>& v, size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        v[at + i] = uint8_t(value >> (8 * i));
    }
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    quendel::QDCrc32Sum sum;
    sum.AddBytes(bytes.data(), bytes.size());
    return sum.GetSum();
}

} // namespace

std::optional<ImageHeaderBytes> findImageHeader(std::span<const uint8_t> image) {
    return extractQDImgHeader(image);
}

OrvaneDeviceVersionTriple headerFirmwareVersion(const ImageHeaderBytes& header) {
    return {le16(&header[40]), le16(&header[42]), le16(&header[44])};
}

std::vector<uint8_t> makeFirmwareImage(uint16_t vendorId, uint16_t productId,
                                       OrvaneDeviceVersionTriple version, size_t size,
                                       uint32_t seed) {
    // Raised to 64 so that header fields up to offset 59 and the four-byte checksum fit. For
    // example, a requested size of 10 becomes 64, with the checksum at bytes 60..63.
    size = std::max<size_t>(size, 64);
    std::vector<uint8_t> image(size);
    // Filler that differs from image to image and from block to block.
    uint32_t state = seed * 2654435761u + 1;
    // A linear congruential step per byte; its top byte becomes the filler. The header fields
    // written below overwrite this filler, so this loop must run first.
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
    // With the default size of 49,275, covered is 49,271, and the checksum fills bytes
    // 49,271..49,274.
    const size_t covered = size - kChecksumLength;
    put(image, 48, covered, 8);
    put(image, 56, 0, 2);
    put(image, 58, kChecksumLength, 2);
    // Computed only after every header field is written, so the checksum covers the header too.
    // Any later write would invalidate it.
    put(image, covered, crc32(std::span(image).first(covered)), 4);
    return image;
}

} // namespace ORV::Emulation
