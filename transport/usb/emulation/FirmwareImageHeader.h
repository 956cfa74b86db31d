#pragma once

#include <VexaAPI/OrvaneDeviceFWHolder.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ORV::Emulation {

// The family's image header as the firmware of an emulated device reads it from an image it
// received, with the library's own search (extractQDImgHeader): only an intact header
// counts, so the device never installs a version from stray bytes that hold the marker.
using ImageHeaderBytes = QDImgHeader;

std::optional<ImageHeaderBytes> findImageHeader(std::span<const uint8_t> image);

// The firmware version a header carries (u16 major, minor, patch at offsets 40, 42, 44).
OrvaneDeviceVersionTriple headerFirmwareVersion(const ImageHeaderBytes& header);

// A complete firmware image of `size` bytes (at least 64) whose header names `vendorId`,
// `productId` and `version`, with a valid checksum; the rest is filler derived from `seed`.
// Emulated devices start with such images installed, and tests build downloads from it.
std::vector<uint8_t> makeFirmwareImage(uint16_t vendorId, uint16_t productId,
                                       OrvaneDeviceVersionTriple version, size_t size,
                                       uint32_t seed = 1);

} // namespace ORV::Emulation
