/*
 * Decodes packed BCD into integers and narrows wide-character text to ASCII. The span overload
 * checks its range and then uses the pointer overload.
 */
#include <VexaAPI/ByteConversions.h>

#include <stdexcept>

namespace ORV::Utils {

uint32_t bcd2num(const uint8_t* bytes, size_t start, int count) {
    uint32_t result = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t byte = bytes[start + static_cast<size_t>(i)];
        // Each byte adds two decimal digits, high nibble first. Bytes 0x12 and 0x34 give 12, then
        // 12*100 + 34 = 1234.
        result = result * 100u + static_cast<uint32_t>(byte >> 4) * 10u + (byte & 0x0Fu);
    }
    return result;
}

uint32_t bcd2num(std::span<const uint8_t> bytes, size_t start, int count) {
    if (count < 1)
        return 0;
    // Written as `count > size - start` instead of `start + count > size`, so the sum cannot wrap
    // around. A `count` below 1 returns 0 before any check.
    if (start > bytes.size() || static_cast<size_t>(count) > bytes.size() - start)
        throw std::out_of_range("BCD range outside the buffer");
    return bcd2num(bytes.data(), start, count);
}

std::string wchar2ascii(const wchar_t* text, size_t count) {
    constexpr size_t maxCharacters = 129;
    std::string result;
    if (text == nullptr)
        return result;
    // Stops at `count`, at 129 characters or at the first NUL, whichever comes first. Code points
    // of 128 and above become `?`.
    for (size_t i = 0; i < count && i < maxCharacters && text[i] != 0; ++i) {
        const auto c = static_cast<uint32_t>(text[i]);
        result.push_back(c < 128 ? static_cast<char>(c) : '?');
    }
    return result;
}

} // namespace ORV::Utils
