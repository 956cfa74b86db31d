#pragma once

#include "transport/usb/emulation/VexaDeviceProfile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ORV::Emulation {

// The descriptors of a family device as its firmware reports them.
struct VexaDescriptorSet {
    std::vector<uint8_t> device;        // 18 bytes
    std::vector<uint8_t> configuration; // wTotalLength bytes
    // Interface number -> highest alternate setting.
    std::vector<uint8_t> maxAlternate;
};

VexaDescriptorSet buildVexaDescriptors(const VexaDeviceProfile& profile, DeviceMode mode);

// The string behind a string index of the profile; nothing for an unused index.
std::optional<std::u16string> vexaString(const VexaDeviceProfile& profile, DeviceMode mode,
                                         uint8_t index);

// Standard string descriptor bytes: bLength, type 3, UTF-16LE text, cut so that bLength
// fits in one byte (126 code units at most).
std::vector<uint8_t> stringDescriptorBytes(const std::u16string& text);
// String descriptor 0: the supported language IDs.
std::vector<uint8_t> languageDescriptorBytes(const std::vector<uint16_t>& languages);

// ASCII/Latin-1 text widened to UTF-16.
std::u16string widen(std::string_view text);

} // namespace ORV::Emulation
