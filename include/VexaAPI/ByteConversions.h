#pragma once

#include <VexaAPI/Export.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ORV::Utils {

// Packed BCD, two digits per byte, high nibble first: {0x12, 0x34} gives 1234. Nibbles
// above 9 count as 10..15; the result wraps modulo 2^32. A count below 1 gives 0.
VEXAAPI_EXPORT uint32_t bcd2num(const uint8_t* bytes, size_t start, int count);
// Same over a bounded buffer: a range that leaves `bytes` raises std::out_of_range.
VEXAAPI_EXPORT uint32_t bcd2num(std::span<const uint8_t> bytes, size_t start, int count);

// Narrows a wide string to ASCII, stopping at a zero character, after `count` characters
// or after 129 characters; characters outside ASCII become '?'.
VEXAAPI_EXPORT std::string wchar2ascii(const wchar_t* text, size_t count);

} // namespace ORV::Utils
