#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Takes a fuzz input apart: numbers and byte runs from the front, until it is used up.
// Past the end every read gives zeros or nothing, so a target never has to check sizes.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    size_t remaining() const { return rest_.size(); }

    uint8_t byte() {
        if (rest_.empty()) {
            return 0;
        }
        const uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    uint16_t le16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }

    // At most `count` bytes.
    std::vector<uint8_t> bytes(size_t count) {
        count = std::min(count, rest_.size());
        std::vector<uint8_t> out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(count));
        rest_ = rest_.subspan(count);
        return out;
    }
    // A run whose length is the next byte.
    std::vector<uint8_t> sizedBytes() { return bytes(byte()); }
    std::vector<uint8_t> all() { return bytes(rest_.size()); }
    std::string text(size_t count) {
        const auto b = bytes(count);
        return std::string(b.begin(), b.end());
    }
    std::string allText() { return text(rest_.size()); }

private:
    std::span<const uint8_t> rest_;
};
