/*
 * Supplies the out-of-line helpers that FieldCodec.h declares (error throwers, the bit-by-bit
 * bit-group read, text copy in both directions, the zero value per type letter) and exports decode
 * and encode in ORV as direct calls to the inline versions.
 */
#include <VexaAPI/PackedStructCodec.h>

#include "session/FieldCodec.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace ORV {

namespace FieldCodec {

void throwOverflow() {
    throw std::runtime_error("Overflow error");
}

// Reads each bit through bitAt, so bits past the span count as 0: pos 60, width 8 over eight bytes
// gives bits 60 to 63 in the low four bits and zeros above.
uint32_t bitGroupSlow(std::span<const uint8_t> bytes, const PackedStructView::Bits& bits) {
    const unsigned width = bits.width < 32 ? bits.width : 32;
    uint32_t value = 0;
    for (unsigned k = 0; k < width; ++k) {
        if (bitAt(bytes, size_t{bits.pos} + k))
            value |= 1u << k;
    }
    return value;
}

// Copies at most the field's size and zero-fills the rest: "ab" into four bytes gives a, b, 0, 0,
// while a longer text is cut with no terminator.
void encodeText(const std::string& text, std::span<uint8_t> bytes) {
    const size_t count = text.size() < bytes.size() ? text.size() : bytes.size();
    std::memcpy(bytes.data(), text.data(), count);
    std::memset(bytes.data() + count, 0, bytes.size() - count);
}

void throwNoBits() {
    throw std::bad_optional_access();
}

ParamValue decodeText(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ParamValue zeroOf(char letter) {
    return zeroOfInline(letter);
}

void throwRangeOverflow(std::string_view key) {
    throw std::range_error(fmt::format("Key: {} range overflow", key));
}

} // namespace FieldCodec

ParamValue decode(const PackedStructView::Field& field, std::span<const uint8_t> bytes) {
    return FieldCodec::decode(field, bytes);
}

void encode(const PackedStructView::Field& field, std::string_view key, const ParamValue& value,
            std::span<uint8_t> bytes) {
    FieldCodec::encode(field, key, value, bytes);
}

} // namespace ORV
