#include "firmware/Crc32Clmul.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEXA_CRC32_CLMUL 1
#endif

namespace ORV::Utils {

#if VEXA_CRC32_CLMUL

bool crc32ClmulAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return available;
}

// Compiled for processors with carry-less multiplication, called only where it is there. A
// function attribute rather than a GCC pragma, so that clang builds it too.
#define VEXA_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

namespace {
VEXA_CLMUL_TARGET __m128i fold16(__m128i acc, __m128i next, __m128i k3k4) {
    const __m128i lo = _mm_clmulepi64_si128(acc, k3k4, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k3k4, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}
} // namespace

// Folding constants for the reflected CRC-32 polynomial: x^(4*128+32) mod P and
// x^(4*128-32) mod P fold 512 bits onto the next 512, x^(128+32) and x^(128-32) fold 128 bits,
// x^64 reduces 96 bits to 64; then P' and P (both with their x^32 term) for Barrett's step.
VEXA_CLMUL_TARGET uint32_t crc32ClmulAdvance(uint32_t crc, const uint8_t* data, size_t length) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0x0000000000, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };

    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    length -= 64;

    while (length >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
        x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k1k2, 0x11), x5), load(data));
        x2 =
            _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k1k2, 0x11), x6), load(data + 16));
        x3 =
            _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k1k2, 0x11), x7), load(data + 32));
        x4 =
            _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k1k2, 0x11), x8), load(data + 48));
        data += 64;
        length -= 64;
    }

    x1 = fold16(x1, x2, k3k4);
    x1 = fold16(x1, x3, k3k4);
    x1 = fold16(x1, x4, k3k4);
    while (length >= 16) {
        x1 = fold16(x1, load(data), k3k4);
        data += 16;
        length -= 16;
    }

    // 128 bits to 64.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k5k0, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    // Barrett reduction to 32 bits.
    x2 = _mm_and_si128(x1, mask32);
    x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
    x2 = _mm_and_si128(x2, mask32);
    x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef VEXA_CLMUL_TARGET

#else

bool crc32ClmulAvailable() {
    return false;
}

uint32_t crc32ClmulAdvance(uint32_t crc, const uint8_t*, size_t) {
    return crc;
}

#endif

} // namespace ORV::Utils
