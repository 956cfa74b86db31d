#pragma once

// The hash of a full parameter key that the catalogue generator (generate_catalogues.py,
// key_hash) computes too: its perfect key index is only as good as the agreement of the
// two. Sixteen bytes per 64-bit multiplication, the products independent of each other so
// that they overlap, the last sixteen bytes read in one step (overlapping the previous
// step), the length mixed in at the end.

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ORV::KeyHash {

using Keys = std::array<uint64_t, 10>;

// splitmix64 from the seed, as the generator draws them.
constexpr Keys keysOf(uint64_t seed) {
    Keys keys{};
    uint64_t state = seed;
    for (auto& key : keys) {
        state += 0x9E3779B97F4A7C15u;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        key = z ^ (z >> 31);
    }
    return keys;
}

// The full 128-bit product: one instruction on 64-bit targets.
__extension__ using Product = unsigned __int128;

inline uint64_t fold(uint64_t a, uint64_t b) {
    const Product product = static_cast<Product>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v); // little-endian hosts only, as the whole library
    return v;
}

inline uint64_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline uint64_t hash(std::string_view key, const Keys& k) {
    const char* const p = key.data();
    const size_t n = key.size();
    uint64_t acc = 0;
    if (n > 16) {
        size_t i = 0;
        unsigned lane = 0;
        do {
            acc += fold(load64(p + i) ^ k[lane], load64(p + i + 8) ^ k[lane + 1]);
            i += 16;
            lane = (lane + 2) & 7u;
        } while (n - i > 16);
        acc += fold(load64(p + n - 16) ^ k[lane], load64(p + n - 8) ^ k[lane + 1]);
    } else if (n >= 8) {
        acc += fold(load64(p) ^ k[0], load64(p + n - 8) ^ k[1]);
    } else if (n >= 4) {
        acc += fold(load32(p) ^ k[0], load32(p + n - 4) ^ k[1]);
    } else if (n > 0) {
        const auto byte = [p](size_t at) { return uint64_t{static_cast<unsigned char>(p[at])}; };
        acc += fold((byte(0) | byte(n >> 1) << 8 | byte(n - 1) << 16) ^ k[0], k[1]);
    }
    return fold(acc ^ k[8], uint64_t{n} ^ k[9]);
}

// Whether the n bytes at a and b are equal: eight bytes per step, the last step overlapping
// the one before, without the call memcmp costs (keys are a few dozen bytes).
[[gnu::always_inline]] inline bool equal(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        uint64_t diff = 0;
        for (size_t i = 0; i + 8 < n; i += 8)
            diff |= load64(a + i) ^ load64(b + i);
        return (diff | (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
    }
    if (n >= 4)
        return ((load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4))) == 0;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

} // namespace ORV::KeyHash
