#pragma once

#include <cstddef>
#include <cstdint>

namespace ORV::Utils {

// CRC-32 (reflected polynomial 0xEDB88320) by carry-less multiplication: four 128-bit lanes
// fold 64 bytes a step, then a Barrett reduction. Megabyte images go through at memory
// speed instead of the ~1.4 GB/s of table lookups.
//
// True when this processor has the instructions (PCLMULQDQ, SSE4.1); checked once.
bool crc32ClmulAvailable();
// Advances `crc` (the register, without the initial or final inversion) over `length`
// bytes; `length` must be a multiple of 16 and at least 64. Only call when available.
uint32_t crc32ClmulAdvance(uint32_t crc, const uint8_t* data, size_t length);

} // namespace ORV::Utils
