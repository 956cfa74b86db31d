#include <VexaAPI/Crc32.h>

#include "firmware/Crc32Clmul.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

constexpr uint32_t tableEntry(uint32_t index) {
    uint32_t c = index;
    for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1u) != 0 ? kReflectedPolynomial ^ (c >> 1) : c >> 1;
    }
    return c;
}

// Slicing by eight: row k advances a byte that still has k bytes after it in the word, so
// one step takes eight bytes at a time (images are megabytes; a byte-wise table is ~4x slower).
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables makeSliceTables() {
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        t[0][i] = tableEntry(i);
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (size_t k = 1; k < 8; ++k) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
        }
    }
    return t;
}

constexpr SliceTables kSlices = makeSliceTables();

uint32_t advance(uint32_t crc, const uint8_t* p, size_t length) {
    // Long runs go through carry-less multiplication where the processor has it; the tables
    // take the rest (and everything elsewhere).
    if (length >= 64 && ORV::Utils::crc32ClmulAvailable()) {
        const size_t folded = length & ~size_t{15};
        crc = ORV::Utils::crc32ClmulAdvance(crc, p, folded);
        p += folded;
        length -= folded;
    }
    while (length >= 8) {
        uint32_t lo = 0;
        uint32_t hi = 0;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= crc;
        crc = kSlices[7][lo & 0xFFu] ^ kSlices[6][(lo >> 8) & 0xFFu] ^
              kSlices[5][(lo >> 16) & 0xFFu] ^ kSlices[4][lo >> 24] ^ kSlices[3][hi & 0xFFu] ^
              kSlices[2][(hi >> 8) & 0xFFu] ^ kSlices[1][(hi >> 16) & 0xFFu] ^ kSlices[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = kSlices[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

} // namespace

namespace ORV::Utils {

uint32_t crc32_byte(uint32_t crc, uint8_t byte) {
    return quendel::QDCrc32ConstTable[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

uint32_t crc32_array(const uint8_t* data, size_t length) {
    return data == nullptr ? 0xFFFFFFFFu : advance(0xFFFFFFFFu, data, length);
}

} // namespace ORV::Utils

namespace quendel {

// The same entries as the first slice, as a plain array hosts can index.
const uint32_t QDCrc32ConstTable[256] = {
#define VEXA_CRC_ROW(i)                                                                            \
    tableEntry(i), tableEntry(i + 1), tableEntry(i + 2), tableEntry(i + 3), tableEntry(i + 4),     \
        tableEntry(i + 5), tableEntry(i + 6), tableEntry(i + 7)
    VEXA_CRC_ROW(0),   VEXA_CRC_ROW(8),   VEXA_CRC_ROW(16),  VEXA_CRC_ROW(24),  VEXA_CRC_ROW(32),
    VEXA_CRC_ROW(40),  VEXA_CRC_ROW(48),  VEXA_CRC_ROW(56),  VEXA_CRC_ROW(64),  VEXA_CRC_ROW(72),
    VEXA_CRC_ROW(80),  VEXA_CRC_ROW(88),  VEXA_CRC_ROW(96),  VEXA_CRC_ROW(104), VEXA_CRC_ROW(112),
    VEXA_CRC_ROW(120), VEXA_CRC_ROW(128), VEXA_CRC_ROW(136), VEXA_CRC_ROW(144), VEXA_CRC_ROW(152),
    VEXA_CRC_ROW(160), VEXA_CRC_ROW(168), VEXA_CRC_ROW(176), VEXA_CRC_ROW(184), VEXA_CRC_ROW(192),
    VEXA_CRC_ROW(200), VEXA_CRC_ROW(208), VEXA_CRC_ROW(216), VEXA_CRC_ROW(224), VEXA_CRC_ROW(232),
    VEXA_CRC_ROW(240), VEXA_CRC_ROW(248),
#undef VEXA_CRC_ROW
};

void QDInitCrc32Table(uint32_t table[256]) {
    if (table == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        table[i] = tableEntry(i);
    }
}

void QDCrc32Sum::AddBytes(const void* data, size_t length) {
    if (data != nullptr) {
        crc_ = advance(crc_, static_cast<const uint8_t*>(data), length);
    }
}

} // namespace quendel
