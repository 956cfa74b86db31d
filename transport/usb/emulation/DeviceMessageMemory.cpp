#include "transport/usb/emulation/DeviceMessageMemory.h"

#include <algorithm>

namespace ORV::Emulation {

namespace {

char typeLetter(const PackedStructView::Field& field) {
    return field.type.empty() ? '\0' : field.type.front();
}

// A field's span inside its message image; empty when the catalogue puts it (partly)
// outside the message, so that a malformed catalogue cannot make us write past the image.
std::span<uint8_t> fieldSpan(std::vector<uint8_t>& bytes, const PackedStructView::Field& f) {
    if (size_t(f.offset) + f.size > bytes.size()) {
        return {};
    }
    return std::span<uint8_t>(bytes).subspan(f.offset, f.size);
}

} // namespace

DeviceMessageMemory::DeviceMessageMemory(std::span<const PackedStructView> catalogue) {
    slots_.reserve(catalogue.size());
    for (const auto& view : catalogue) {
        slots_.push_back(Slot{&view, std::vector<uint8_t>(view.size, 0)});
    }
}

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
    const size_t n = std::min(maxLength, s->bytes.size());
    return std::vector<uint8_t>(s->bytes.begin(), s->bytes.begin() + std::ptrdiff_t(n));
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
    std::fill(bytes.begin() + std::ptrdiff_t(n), bytes.end(), uint8_t{0});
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
        v |= uint32_t(bytes[i]) << (8 * i);
    }
    return v;
}

} // namespace ORV::Emulation
