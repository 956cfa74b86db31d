#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/ParamValue.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ORV {

// Describes one fixed-size device message: where each field lies in its bytes, how the
// bytes encode a value, and what a user may store there. Catalogues are static arrays of
// these; every string view and enumeration pointer refers to static storage.
struct PackedStructView {
    struct Bits {
        uint8_t pos = 0;
        uint8_t width = 0;
    };

    struct Limits {
        ParamValue min;
        ParamValue max;
        ParamValue step;
    };

    struct Enum {
        struct Entry {
            std::string_view name;
            uint32_t value = 0;
        };
        std::string_view name;
        std::vector<Entry> entries;
    };

    struct Field {
        std::string_view key;
        uint16_t offset = 0;
        uint16_t size = 0;
        std::string_view type;
        std::optional<Bits> bits;
        std::optional<Limits> limits;
        std::string_view description;
        const Enum* enumeration = nullptr;
    };

    std::string_view key;
    uint8_t messageId = 0;
    bool readable = false;
    bool writable = false;
    uint8_t apiMajorVersion = 0;
    size_t size = 0;
    bool tick = false;
    std::vector<Field> fields;
};

} // namespace ORV
