/*
 * Builds one zero-filled byte image per catalogue message, and for readable fields whose zero lies
 * outside their limits it encodes a start value. Host reads and writes go by message identifier
 * through slotById, a linear search. Field access goes by full key through locate, which splits
 * the key into a message key and a field key. A read works on a copy. For a read-only "/level"
 * message it overwrites float-limited fields with meterLevel values at the process clock's time,
 * so the stored image never changes on read.
 */
#include "transport/usb/emulation/DeviceMessageMemory.h"

#include "support/Clock.h"

#include <VexaAPI/PackedStructCodec.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace ORV::Emulation {

namespace {

// setUnsigned and getUnsigned accept only 'u' fields, setText only 'c', and startValue gives 'b'
// fields a bool; an empty type yields '\0', which none of them accept.
char typeLetter(const PackedStructView::Field& field) {
    return field.type.empty() ? '\0' : field.type.front();
}

// A field's span inside its message image; empty when the catalogue puts it (partly)
// outside the message, so that a malformed catalogue cannot make us write past the image.
std::span<uint8_t> fieldSpan(std::vector<uint8_t>& bytes, const PackedStructView::Field& f) {
    // For example, offset 6 and size 4 on an 8-byte image give 10 > 8 and therefore an empty span.
    if (size_t(f.offset) + f.size > bytes.size()) {
        return {};
    }
    return std::span<uint8_t>(bytes).subspan(f.offset, f.size);
}

// Strings count as 0.0; every other alternative is converted with static_cast.
double numeric(const ParamValue& value) {
    return std::visit(
        [](const auto& v) -> double {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return 0.0;
            } else {
                return static_cast<double>(v);
            }
        },
        value);
}

// The value a fresh device holds in a field that zero does not suit: its first
// enumeration entry inside the limits, else the end of its range nearest zero. Nothing
// when zero is valid (the bytes stay zero).
std::optional<ParamValue> startValue(const PackedStructView::Field& field) {
    const auto& limits = field.limits;
    const auto inLimits = [&](double v) {
        return !limits || (v >= numeric(limits->min) && v <= numeric(limits->max));
    };
    // Zero is kept only when it is both an entry and inside the limits; otherwise the first entry
    // in catalogue order inside the limits wins. For example, entries {0, 3, 5} with limits 2..6
    // give 3. If no entry fits, the field stays zero.
    if (field.enumeration != nullptr && !field.enumeration->entries.empty()) {
        const auto& entries = field.enumeration->entries;
        const bool zeroListed =
            std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.value == 0; });
        if (zeroListed && inLimits(0.0)) {
            return std::nullopt;
        }
        for (const auto& entry : entries) {
            if (inLimits(entry.value)) {
                if (typeLetter(field) == 'b') {
                    return ParamValue(entry.value != 0);
                }
                return ParamValue(static_cast<uint32_t>(entry.value));
            }
        }
        return std::nullopt;
    }
    if (!limits || inLimits(0.0)) {
        return std::nullopt;
    }
    // Zero lies outside the range here, so the range sits wholly on one side of it: a positive
    // minimum is the nearest end, otherwise the maximum is. For example, -60..-6 gives -6.
    return numeric(limits->min) > 0.0 ? limits->min : limits->max;
}

// A writable "/level" message is served from its stored bytes without synthetic meters.
bool isMeterMessage(const PackedStructView& view) {
    return view.key == "/level" && view.readable && !view.writable;
}

} // namespace

DeviceMessageMemory::DeviceMessageMemory(std::span<const PackedStructView> catalogue) {
    slots_.reserve(catalogue.size());
    for (const auto& view : catalogue) {
        Slot slot{&view, std::vector<uint8_t>(view.size, 0)};
        // Write-only messages (triggers) stay zero: zero means "nothing to do" there.
        if (view.readable) {
            for (const auto& field : view.fields) {
                const auto value = startValue(field);
                auto bytes = fieldSpan(slot.bytes, field);
                if (!value || bytes.empty()) {
                    continue;
                }
                try {
                    encode(field, field.key, *value, bytes);
                } catch (const std::exception&) {
                    // A field whose limits its encoding cannot hold stays zero.
                }
            }
        }
        slots_.push_back(std::move(slot));
    }
}

// Sums a 0.23 Hz swell, a flicker that is the product of 3.1 Hz and 1.3 Hz sines, and a 0.07 Hz
// burst raised to the 24th power, which stays near zero except close to its crest. With all three
// at zero the level is 0.55; at their peaks it reaches 1.13, and the clamp cuts that to 1.
double DeviceMessageMemory::meterLevel(std::size_t index, double seconds) {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    // The channels of a pair (left, right) share a phase and differ a little.
    const double phase =
        static_cast<double>(index / 2) * 1.7 + static_cast<double>(index % 2) * 0.2;
    // For example, indices 2 and 3, the second pair, get phases 1.7 and 1.9.
    const double swell = std::sin(kTwoPi * 0.23 * seconds + phase);
    const double flicker =
        std::sin(kTwoPi * 3.1 * seconds + 2.3 * phase) * std::sin(kTwoPi * 1.3 * seconds + phase);
    const double burst = std::pow(std::max(0.0, std::sin(kTwoPi * 0.07 * seconds + phase)), 24.0);
    return std::clamp(0.55 + 0.2 * swell + 0.08 * flicker + 0.3 * burst, 0.0, 1.0);
}

// With duplicate identifiers the first catalogue entry wins; find relies on this.
DeviceMessageMemory::Slot* DeviceMessageMemory::slotById(uint8_t messageId) {
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.view->messageId == messageId; });
    return it == slots_.end() ? nullptr : &*it;
}

const DeviceMessageMemory::Slot* DeviceMessageMemory::slotById(uint8_t messageId) const {
    return const_cast<DeviceMessageMemory*>(this)->slotById(messageId);
}

const PackedStructView* DeviceMessageMemory::find(uint8_t messageId) const {
    const Slot* s = slotById(messageId);
    return s ? s->view : nullptr;
}

const PackedStructView* DeviceMessageMemory::findByKey(std::string_view messageKey) const {
    for (const auto& s : slots_) {
        if (s.view->key == messageKey) {
            return s.view;
        }
    }
    return nullptr;
}

std::optional<std::vector<uint8_t>> DeviceMessageMemory::read(uint8_t messageId,
                                                              size_t maxLength) const {
    const Slot* s = slotById(messageId);
    if (!s || !s->view->readable) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes = s->bytes;
    if (isMeterMessage(*s->view)) {
        const double seconds =
            std::chrono::duration<double>(Support::processClock()->now().time_since_epoch())
                .count();
        std::size_t index = 0;
        for (const auto& field : s->view->fields) {
            auto span = fieldSpan(bytes, field);
            // Only float-limited fields take a meter index, so other fields in the message do not
            // shift the pairing of channels.
            if (!field.limits || span.empty() ||
                !std::holds_alternative<float>(field.limits->min)) {
                continue;
            }
            const double min = numeric(field.limits->min);
            const double max = numeric(field.limits->max);
            const double level = meterLevel(index++, seconds);
            // Levels span their range; a gain reduction (0 up) stays in its lower part.
            const double value =
                min >= 0.0 ? min + (max - min) * 0.25 * level : min + (max - min) * level;
            // For example, level 0.6 gives -24 on a -60..0 range, but 20 * 0.25 * 0.6 = 3 on a
            // 0..20 range. If encode throws, the field keeps its stored bytes.
            try {
                encode(field, field.key, ParamValue(static_cast<float>(value)), span);
            } catch (const std::exception&) {
            }
        }
    }
    // maxLength only shortens the reply; a larger value still returns the message size.
    bytes.resize(std::min(maxLength, bytes.size()));
    return bytes;
}

bool DeviceMessageMemory::write(uint8_t messageId, std::span<const uint8_t> data) {
    Slot* s = slotById(messageId);
    if (!s || !s->view->writable) {
        return false;
    }
    const size_t n = std::min(data.size(), s->bytes.size());
    std::copy_n(data.begin(), n, s->bytes.begin());
    return true;
}

std::vector<uint8_t> DeviceMessageMemory::image(uint8_t messageId) const {
    const Slot* s = slotById(messageId);
    return s ? s->bytes : std::vector<uint8_t>{};
}

DeviceMessageMemory::Located DeviceMessageMemory::locate(std::string_view fullKey) {
    // Message keys are one path segment: the field key starts at the second '/'.
    if (fullKey.size() < 2 || fullKey.front() != '/') {
        return {};
    }
    // For example, "/version/serial" splits at index 8 into "/version" and "/serial", and the
    // field key keeps its leading slash. Only the first message with that key is searched.
    const size_t split = fullKey.find('/', 1);
    if (split == std::string_view::npos) {
        return {};
    }
    const std::string_view messageKey = fullKey.substr(0, split);
    const std::string_view fieldKey = fullKey.substr(split);
    for (auto& slot : slots_) {
        if (slot.view->key != messageKey) {
            continue;
        }
        for (const auto& field : slot.view->fields) {
            if (field.key == fieldKey) {
                return Located{&slot, &field};
            }
        }
        return {};
    }
    return {};
}

bool DeviceMessageMemory::setUnsigned(std::string_view fullKey, uint32_t value) {
    Located at = locate(fullKey);
    if (!at.field || typeLetter(*at.field) != 'u') {
        return false;
    }
    auto bytes = fieldSpan(at.slot->bytes, *at.field);
    // One to four bytes, little-endian: setting 0x12345678 on a 2-byte field stores 78 56.
    if (bytes.empty() || bytes.size() > 4) {
        return false;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return true;
}

bool DeviceMessageMemory::setText(std::string_view fullKey, std::string_view text) {
    Located at = locate(fullKey);
    if (!at.field || typeLetter(*at.field) != 'c') {
        return false;
    }
    auto bytes = fieldSpan(at.slot->bytes, *at.field);
    const size_t n = std::min(text.size(), bytes.size());
    std::copy_n(text.begin(), n, bytes.begin());
    // The zero fill keeps a shorter text from leaving a tail of the previous one.
    std::fill(bytes.begin() + std::ptrdiff_t(n), bytes.end(), uint8_t{0});
    // A field outside the image gives an empty span, so nothing is written and the call returns
    // false.
    return !bytes.empty();
}

std::optional<uint32_t> DeviceMessageMemory::getUnsigned(std::string_view fullKey) const {
    Located at = const_cast<DeviceMessageMemory*>(this)->locate(fullKey);
    if (!at.field || typeLetter(*at.field) != 'u') {
        return std::nullopt;
    }
    auto bytes = fieldSpan(at.slot->bytes, *at.field);
    if (bytes.empty() || bytes.size() > 4) {
        return std::nullopt;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Reassembles the little-endian bytes that setUnsigned writes: 78 56 gives 0x5678.
        v |= uint32_t(bytes[i]) << (8 * i);
    }
    return v;
}

} // namespace ORV::Emulation
