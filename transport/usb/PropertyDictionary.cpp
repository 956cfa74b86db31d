/*
 * Holds registry properties in a key-sorted map of number-or-string values. The typed getters read
 * through number() or string() and give nullopt for a missing key or a value of the other type.
 * The fixed-width getters also range-check the number through narrow.
 */
#include "transport/usb/PropertyDictionary.h"

#include <limits>

namespace Pellix {

namespace {
// Negatives are rejected before the unsigned comparison, so -1 is never read as 2^64-1. For
// uint8_t, 255 passes and 256 fails.
template <typename T> std::optional<T> narrow(std::optional<int64_t> value) {
    if (!value || *value < 0 || static_cast<uint64_t>(*value) > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(*value);
}
} // namespace

void PropertyDictionary::setNumber(std::string key, int64_t value) {
    // insert_or_assign lets a key switch between number and string; the latest set wins.
    entries_.insert_or_assign(std::move(key), Value{value});
}

void PropertyDictionary::setString(std::string key, std::string value) {
    entries_.insert_or_assign(std::move(key), Value{std::move(value)});
}

bool PropertyDictionary::contains(std::string_view key) const {
    return entries_.find(key) != entries_.end();
}

std::optional<int64_t> PropertyDictionary::number(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    if (const auto* n = std::get_if<int64_t>(&it->second)) {
        return *n;
    }
    return std::nullopt;
}

std::optional<uint8_t> PropertyDictionary::uint8(std::string_view key) const {
    return narrow<uint8_t>(number(key));
}

std::optional<uint16_t> PropertyDictionary::uint16(std::string_view key) const {
    return narrow<uint16_t>(number(key));
}

std::optional<uint32_t> PropertyDictionary::uint32(std::string_view key) const {
    return narrow<uint32_t>(number(key));
}

std::optional<std::string> PropertyDictionary::string(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    if (const auto* s = std::get_if<std::string>(&it->second)) {
        return *s;
    }
    return std::nullopt;
}

} // namespace Pellix
