#include <VexaAPI/PackedStructCodec.h>

#include "session/Saturate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ORV {
namespace {

char letterOf(const PackedStructView::Field& field) {
    return field.type.empty() ? '\0' : field.type.front();
}

bool bitAt(std::span<const uint8_t> bytes, size_t bit) {
    if (bit >= 8 * bytes.size())
        return false;
    return ((bytes[bit / 8] >> (bit % 8)) & 1u) != 0;
}

uint32_t readUnsigned(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

bool isWordSize(size_t size) {
    return size == 1 || size == 2 || size == 4;
}

std::optional<uint32_t> zeroExtended(std::span<const uint8_t> bytes) {
    if (!isWordSize(bytes.size()))
        return std::nullopt;
    return readUnsigned(bytes);
}

std::optional<int32_t> signExtended(std::span<const uint8_t> bytes) {
    if (!isWordSize(bytes.size()))
        return std::nullopt;
    const uint32_t raw = readUnsigned(bytes);
    const unsigned bits = 8 * static_cast<unsigned>(bytes.size());
    if (bits < 32 && (raw & (1u << (bits - 1))) != 0)
        return static_cast<int32_t>(raw | (~0u << bits));
    return static_cast<int32_t>(raw);
}

float fractionScale(uint8_t fractionBits) {
    return std::ldexp(1.0f, fractionBits);
}

void writeLittleEndian(uint32_t value, std::span<uint8_t> bytes) {
    const size_t count = std::min<size_t>(bytes.size(), 4);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

[[noreturn]] void overflow() {
    throw std::runtime_error("Overflow error");
}

void checkSigned(int32_t value, size_t size) {
    if ((size == 1 && (value < -128 || value > 127)) ||
        (size == 2 && (value < -32768 || value > 32767)))
        overflow();
}

void checkUnsigned(uint32_t value, size_t size) {
    if ((size == 1 && value > 255u) || (size == 2 && value > 65535u))
        overflow();
}

void encodeUnsignedFixed(float value, uint8_t fractionBits, std::span<uint8_t> bytes) {
    const uint32_t raw = saturateToUint32(value * fractionScale(fractionBits));
    checkUnsigned(raw, bytes.size());
    writeLittleEndian(raw, bytes);
}

} // namespace

ParamValue decode(const PackedStructView::Field& field, std::span<const uint8_t> bytes) {
    const char letter = letterOf(field);
    if (bytes.empty()) {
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
    switch (letter) {
    case 'b':
        return bitAt(bytes, field.bits.value().pos);
    case 'c':
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    case 'f': {
        if (bytes.size() != 4)
            return 0.0f;
        float value = 0.0f;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    case 'g': {
        const auto& bits = field.bits.value();
        uint32_t value = 0;
        for (unsigned k = 0; k < bits.width && k < 32; ++k) {
            if (bitAt(bytes, size_t{bits.pos} + k))
                value |= 1u << k;
        }
        return value;
    }
    case 'i':
        if (auto value = signExtended(bytes))
            return *value;
        return int32_t{0};
    case 'u':
        if (auto value = zeroExtended(bytes))
            return *value;
        return int32_t{0};
    case 'q': {
        const float raw = static_cast<float>(signExtended(bytes).value_or(0));
        return raw / fractionScale(field.bits.value().pos);
    }
    case 'p': {
        const float raw = static_cast<float>(zeroExtended(bytes).value_or(0));
        return raw / fractionScale(field.bits.value().pos);
    }
    case 'n': {
        const float raw = static_cast<float>(zeroExtended(bytes).value_or(0));
        return -raw / fractionScale(field.bits.value().pos);
    }
    default:
        return int32_t{0};
    }
}

void encode(const PackedStructView::Field& field, std::string_view key, const ParamValue& value,
            std::span<uint8_t> bytes) {
    if (bytes.empty())
        return;
    switch (letterOf(field)) {
    case 'b': {
        const bool on = std::get<bool>(value);
        const size_t bit = field.bits.value().pos;
        // A bit that lies outside the field cannot be stored; writing it would land in a
        // neighbouring field or past the buffer.
        if (bit >= 8 * bytes.size())
            throw std::range_error(fmt::format("Key: {} range overflow", key));
        const auto mask = static_cast<uint8_t>(1u << (bit % 8));
        if (on)
            bytes[bit / 8] |= mask;
        else
            bytes[bit / 8] &= static_cast<uint8_t>(~mask);
        return;
    }
    case 'c': {
        const auto& text = std::get<std::string>(value);
        const size_t count = std::min(text.size(), bytes.size());
        std::memcpy(bytes.data(), text.data(), count);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(count), bytes.end(), uint8_t{0});
        return;
    }
    case 'f': {
        const float number = std::get<float>(value);
        if (bytes.size() == 4)
            std::memcpy(bytes.data(), &number, sizeof number);
        return;
    }
    case 'g': {
        const uint32_t number = std::get<uint32_t>(value);
        const auto& bits = field.bits.value();
        if (bits.width < 32 && (number >> bits.width) != 0)
            throw std::range_error(fmt::format("Key: {} range overflow", key));
        const size_t available = 8 * bytes.size();
        for (unsigned k = 0; k < bits.width && k < 32; ++k) {
            // Set bits that would fall outside the field do not fit it.
            if (size_t{bits.pos} + k >= available && ((number >> k) & 1u) != 0)
                throw std::range_error(fmt::format("Key: {} range overflow", key));
        }
        for (unsigned k = 0; k < bits.width && k < 32; ++k) {
            const size_t bit = size_t{bits.pos} + k;
            if (bit >= available)
                break;
            const auto mask = static_cast<uint8_t>(1u << (bit % 8));
            if ((number >> k) & 1u)
                bytes[bit / 8] |= mask;
            else
                bytes[bit / 8] &= static_cast<uint8_t>(~mask);
        }
        return;
    }
    case 'i': {
        const int32_t number = std::get<int32_t>(value);
        checkSigned(number, bytes.size());
        writeLittleEndian(static_cast<uint32_t>(number), bytes);
        return;
    }
    case 'u': {
        const uint32_t number = std::get<uint32_t>(value);
        checkUnsigned(number, bytes.size());
        writeLittleEndian(number, bytes);
        return;
    }
    case 'q': {
        const float number = std::get<float>(value);
        const int32_t raw = saturateToInt32(number * fractionScale(field.bits.value().pos));
        checkSigned(raw, bytes.size());
        writeLittleEndian(static_cast<uint32_t>(raw), bytes);
        return;
    }
    case 'p':
        encodeUnsignedFixed(std::get<float>(value), field.bits.value().pos, bytes);
        return;
    case 'n':
        encodeUnsignedFixed(-std::get<float>(value), field.bits.value().pos, bytes);
        return;
    default:
        return;
    }
}

} // namespace ORV
