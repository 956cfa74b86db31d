/*
 * Makes text fit to print on a terminal. Printable ASCII and well-formed UTF-8 pass unchanged;
 * control bytes, DEL, C1 controls and any byte that does not start a valid UTF-8 sequence are
 * shown as \xNN escapes.
 */
#include <VexaHost/PrintableText.h>

#include <fmt/format.h>

namespace vexa::host {

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&](unsigned char byte) { shown += fmt::format("\\x{:02x}", byte); };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                escape(byte);
            } else {
                shown += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, continuation bytes 10xxxxxx,
        // no overlong or surrogate forms, nothing above U+10FFFF.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        // Keeps the lead byte's payload bits. A stray continuation byte (0x80–0xBF) gets length 0
        // and is escaped alone.
        uint32_t code = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0Fu : byte & 0x1Fu;
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Indexed by length, these are the smallest code points each length may encode, which
        // rules out overlong forms. For example, C0 80 decodes to 0, below 0x80, so C0 is escaped
        // and 80 is handled next.
        constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && code >= kSmallest[length] && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF);
        // Only the lead byte is escaped; the byte after it is examined afresh.
        if (!valid) {
            escape(byte);
            ++i;
        } else if (code >= 0x80 && code <= 0x9F) { // C1 controls, CSI among them
            // For example, U+009B (C2 9B) prints as \xc2\x9b.
            for (std::size_t k = 0; k < length; ++k) {
                escape(static_cast<unsigned char>(text[i + k]));
            }
            i += length;
        } else {
            shown.append(text.substr(i, length));
            i += length;
        }
    }
    return shown;
}

} // namespace vexa::host
