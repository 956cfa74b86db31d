#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Pellix {

// The properties of one registry entry (a USB device or interface), as numbers and
// strings under the registry's key names (see UsbRegistryKeys.h). A copy owned by the
// reader: it does not change when the device does.
class PropertyDictionary {
public:
    using Value = std::variant<int64_t, std::string>;

    void setNumber(std::string key, int64_t value);
    void setString(std::string key, std::string value);

    bool contains(std::string_view key) const;
    std::optional<int64_t> number(std::string_view key) const;
    // The number when it is present and fits the width; nullopt otherwise (a missing key,
    // a string, or a value out of range are all conversion failures).
    std::optional<uint8_t> uint8(std::string_view key) const;
    std::optional<uint16_t> uint16(std::string_view key) const;
    std::optional<uint32_t> uint32(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;

    const std::map<std::string, Value, std::less<>>& entries() const { return entries_; }
    bool operator==(const PropertyDictionary&) const = default;

private:
    std::map<std::string, Value, std::less<>> entries_;
};

} // namespace Pellix
