#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Pellix {

// What a registry search asks for: a registry class ("IOUSBDevice" or "IOUSBInterface")
// and numeric properties that a matching entry must hold with exactly these values.
class MatchingDictionary {
public:
    // A dictionary for the class; nullopt for a null or empty class name.
    static std::optional<MatchingDictionary> Create(const char* registryClass) {
        if (registryClass == nullptr || *registryClass == '\0') {
            return std::nullopt;
        }
        return MatchingDictionary(registryClass);
    }

    // Adds or replaces a numeric key.
    void SetNumber(std::string key, int32_t value);

    const std::string& registryClass() const { return registryClass_; }
    const std::vector<std::pair<std::string, int32_t>>& numbers() const { return numbers_; }

private:
    explicit MatchingDictionary(std::string registryClass)
        : registryClass_(std::move(registryClass)) {}

    std::string registryClass_;
    std::vector<std::pair<std::string, int32_t>> numbers_;
};

} // namespace Pellix
