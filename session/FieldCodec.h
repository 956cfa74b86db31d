#pragma once

// The packing rules of a field, inline: parameters decode and encode on every host access,
// so these stay in the caller's unit instead of behind a call. PackedStructCodec.cpp
// exports the same functions as decode() and encode().

#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>

#include "session/Saturate.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ORV::FieldCodec {

inline char letterOf(const PackedStructView::Field& field) {
    return field.type.empty() ? '\0' : field.type.front();
}

// 2^-bits as a float: exact for every count a float can represent, so multiplying by it
// gives the same result as dividing by 2^bits.
inline float inverseScale(unsigned fractionBits) {
    if (fractionBits <= 126)
        return std::bit_cast<float>(uint32_t(127 - fractionBits) << 23);
    return 1.0f / std::ldexp(1.0f, int(fractionBits));
}

// 2^bits as a float (infinity past the float range, as ldexp gives).
inline float scale(unsigned fractionBits) {
    if (fractionBits <= 127)
        return std::bit_cast<float>(uint32_t(127 + fractionBits) << 23);
    return std::ldexp(1.0f, int(fractionBits));
}

inline bool isWordSize(size_t size) {
    return size == 1 || size == 2 || size == 4;
}

inline uint32_t loadUnsigned(const uint8_t* bytes, size_t size) {
    switch (size) {
    case 1:
        return bytes[0];
    case 2:
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8;
    case 4:
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
    default:
        return 0;
    }
}

inline int32_t loadSigned(const uint8_t* bytes, size_t size) {
    switch (size) {
    case 1:
        return int8_t(bytes[0]);
    case 2:
        return int16_t(uint16_t(bytes[0] | bytes[1] << 8));
    case 4:
        return int32_t(loadUnsigned(bytes, 4));
    default:
        return 0;
    }
}

// Up to eight bytes, little-endian (a loop, not memcpy: a call for a variable length would
// cost every access the registers it saves).
inline uint64_t loadWord(std::span<const uint8_t> bytes) {
    uint64_t word = 0;
    for (size_t i = bytes.size(); i-- > 0;)
        word = (word << 8) | bytes[i];
    return word;
}

inline bool bitAt(std::span<const uint8_t> bytes, size_t bit) {
    return bit < 8 * bytes.size() && ((bytes[bit / 8] >> (bit % 8)) & 1u) != 0;
}

[[gnu::noinline]] uint32_t bitGroupSlow(std::span<const uint8_t> bytes,
                                        const PackedStructView::Bits& bits);

// Bits pos .. pos+width-1 of the span, bits beyond it reading as 0.
inline uint32_t bitGroup(std::span<const uint8_t> bytes, const PackedStructView::Bits& bits) {
    const unsigned width = bits.width < 32 ? bits.width : 32;
    const size_t available = 8 * bytes.size();
    if (size_t{bits.pos} + width <= available && bytes.size() <= 8) {
        uint64_t word = loadWord(bytes);
        word >>= bits.pos;
        return width == 32 ? uint32_t(word) : uint32_t(word & ((uint64_t{1} << width) - 1));
    }
    return bitGroupSlow(bytes, bits);
}

// Out of line: they would make every numeric access pay for the string's stack frame.
[[gnu::noinline]] ParamValue decodeText(std::span<const uint8_t> bytes);
[[gnu::noinline]] ParamValue zeroOf(char letter);

inline ParamValue zeroOfInline(char letter) {
    switch (letter) {
    case 'b':
        return false;
    case 'c':
        return std::string();
    case 'f':
    case 'n':
    case 'p':
    case 'q':
        return 0.0f;
    case 'g':
    case 'u':
        return 0u;
    default:
        return int32_t{0};
    }
}

// The bit descriptor a letter needs; a field without one raises what std::optional raises.
[[noreturn]] void throwNoBits();

inline const PackedStructView::Bits& need(const PackedStructView::Bits* bits) {
    if (bits == nullptr) [[unlikely]]
        throwNoBits();
    return *bits;
}

inline const PackedStructView::Bits* bitsOf(const PackedStructView::Field& field) {
    return field.bits ? &*field.bits : nullptr;
}

// Decodes by type letter and bit descriptor (null when the field has none).
[[gnu::always_inline]] inline ParamValue decodeAs(char letter, const PackedStructView::Bits* bits,
                                                  std::span<const uint8_t> bytes) {
    if (bytes.empty())
        return zeroOf(letter);
    const size_t size = bytes.size();
    switch (letter) {
    case 'b':
        return bitAt(bytes, need(bits).pos);
    case 'c':
        return decodeText(bytes);
    case 'f': {
        float value = 0.0f;
        if (size == 4)
            std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    case 'g':
        return bitGroup(bytes, need(bits));
    case 'i':
        return loadSigned(bytes.data(), size);
    case 'u':
        if (isWordSize(size))
            return loadUnsigned(bytes.data(), size);
        return int32_t{0};
    case 'q':
        return float(loadSigned(bytes.data(), size)) * inverseScale(need(bits).pos);
    case 'p':
        return float(loadUnsigned(bytes.data(), size)) * inverseScale(need(bits).pos);
    case 'n':
        return -(float(loadUnsigned(bytes.data(), size)) * inverseScale(need(bits).pos));
    default:
        return int32_t{0};
    }
}

inline ParamValue decode(const PackedStructView::Field& field, std::span<const uint8_t> bytes) {
    return decodeAs(letterOf(field), bitsOf(field), bytes);
}

[[noreturn]] void throwOverflow();
[[noreturn]] void throwRangeOverflow(std::string_view key);

[[gnu::noinline]] void encodeText(const std::string& text, std::span<uint8_t> bytes);

inline void storeLittleEndian(uint32_t value, std::span<uint8_t> bytes) {
    switch (bytes.size()) {
    case 1:
        bytes[0] = uint8_t(value);
        return;
    case 2:
        bytes[0] = uint8_t(value);
        bytes[1] = uint8_t(value >> 8);
        return;
    default: {
        const size_t count = bytes.size() < 4 ? bytes.size() : 4;
        for (size_t i = 0; i < count; ++i)
            bytes[i] = uint8_t(value >> (8 * i));
    }
    }
}

inline void checkSigned(int32_t value, size_t size) {
    if ((size == 1 && (value < -128 || value > 127)) ||
        (size == 2 && (value < -32768 || value > 32767)))
        throwOverflow();
}

inline void checkUnsigned(uint32_t value, size_t size) {
    if ((size == 1 && value > 255u) || (size == 2 && value > 65535u))
        throwOverflow();
}

inline void encodeUnsignedFixed(float value, uint8_t fractionBits, std::span<uint8_t> bytes) {
    const uint32_t raw = saturateToUint32(value * scale(fractionBits));
    checkUnsigned(raw, bytes.size());
    storeLittleEndian(raw, bytes);
}

template <typename Key>
inline void encodeBitGroup(uint32_t number, const PackedStructView::Bits& bits, const Key& key,
                           std::span<uint8_t> bytes) {
    if (bits.width < 32 && (number >> bits.width) != 0)
        throwRangeOverflow(std::string_view(key));
    const unsigned width = bits.width < 32 ? bits.width : 32;
    const size_t available = 8 * bytes.size();
    if (size_t{bits.pos} + width <= available && bytes.size() <= 8) {
        uint64_t word = loadWord(bytes);
        const uint64_t mask = ((uint64_t{1} << width) - 1) << bits.pos;
        word = (word & ~mask) | ((uint64_t{number} << bits.pos) & mask);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(word >> (8 * i));
        return;
    }
    for (unsigned k = 0; k < width; ++k) {
        // Set bits that would fall outside the field do not fit it.
        if (size_t{bits.pos} + k >= available && ((number >> k) & 1u) != 0)
            throwRangeOverflow(std::string_view(key));
    }
    for (unsigned k = 0; k < width; ++k) {
        const size_t bit = size_t{bits.pos} + k;
        if (bit >= available)
            break;
        const auto mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((number >> k) & 1u)
            bytes[bit / 8] |= mask;
        else
            bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
}

// `key` (anything a string view can be made of) is read only for an error text.
template <typename Key>
[[gnu::always_inline]] inline void encodeAs(char letter, const PackedStructView::Bits* bits,
                                            const Key& key, const ParamValue& value,
                                            std::span<uint8_t> bytes) {
    if (bytes.empty())
        return;
    switch (letter) {
    case 'b': {
        const bool on = std::get<bool>(value);
        const size_t bit = need(bits).pos;
        // A bit that lies outside the field cannot be stored; writing it would land in a
        // neighbouring field or past the buffer.
        if (bit >= 8 * bytes.size())
            throwRangeOverflow(std::string_view(key));
        const auto mask = static_cast<uint8_t>(1u << (bit % 8));
        if (on)
            bytes[bit / 8] |= mask;
        else
            bytes[bit / 8] &= static_cast<uint8_t>(~mask);
        return;
    }
    case 'c': {
        encodeText(std::get<std::string>(value), bytes);
        return;
    }
    case 'f': {
        const float number = std::get<float>(value);
        if (bytes.size() == 4)
            std::memcpy(bytes.data(), &number, sizeof number);
        return;
    }
    case 'g':
        encodeBitGroup(std::get<uint32_t>(value), need(bits), key, bytes);
        return;
    case 'i': {
        const int32_t number = std::get<int32_t>(value);
        checkSigned(number, bytes.size());
        storeLittleEndian(static_cast<uint32_t>(number), bytes);
        return;
    }
    case 'u': {
        const uint32_t number = std::get<uint32_t>(value);
        checkUnsigned(number, bytes.size());
        storeLittleEndian(number, bytes);
        return;
    }
    case 'q': {
        const float number = std::get<float>(value);
        const int32_t raw = saturateToInt32(number * scale(need(bits).pos));
        checkSigned(raw, bytes.size());
        storeLittleEndian(static_cast<uint32_t>(raw), bytes);
        return;
    }
    case 'p':
        encodeUnsignedFixed(std::get<float>(value), need(bits).pos, bytes);
        return;
    case 'n':
        encodeUnsignedFixed(-std::get<float>(value), need(bits).pos, bytes);
        return;
    default:
        return;
    }
}

inline void encode(const PackedStructView::Field& field, std::string_view key,
                   const ParamValue& value, std::span<uint8_t> bytes) {
    encodeAs(letterOf(field), bitsOf(field), key, value, bytes);
}

} // namespace ORV::FieldCodec
