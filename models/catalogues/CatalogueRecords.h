#pragma once

// The generated catalogue units describe every message as plain constexpr records, which
// compile in a fraction of the time that aggregate initialisers of PackedStructView take
// and end up as read-only data. One loop per catalogue turns them into the PackedStructView
// arrays that sessions use; it runs while the library loads, before any other static
// initialiser of the library that might look at a catalogue.

#include <VexaAPI/PackedStructView.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Catalogues are built before the library's other static objects (101 is the first
// priority open to programs), so a static table elsewhere may copy from them safely.
#define VEXA_CATALOGUE_INIT __attribute__((init_priority(101)))

namespace ORV::catalogue {

struct EntryRecord {
    std::string_view name;
    uint32_t value;
};

struct EnumRecord {
    std::string_view name;
    uint16_t firstEntry;
    uint16_t entryCount;
};

// kind: 'i' signed, 'u' unsigned (integer members), 'f' float (float members).
struct LimitsRecord {
    char kind;
    int64_t lo;
    int64_t hi;
    int64_t step;
    float flo;
    float fhi;
    float fstep;
};

struct FieldRecord {
    std::string_view key;
    std::string_view description;
    uint16_t offset;
    uint16_t size;
    char type;
    uint8_t pos;
    uint8_t width;
    bool hasBits;
    int16_t limits;      // index into the unit's limits, -1 for none
    int16_t enumeration; // index into the catalogue's enumerations, -1 for none
};

struct MessageRecord {
    std::string_view key;
    uint8_t id;
    bool readable;
    bool writable;
    uint8_t apiMajor;
    uint16_t size;
    bool tick;
    uint16_t firstField;
    uint16_t fieldCount;
};

void buildEnums(std::span<PackedStructView::Enum> out, std::span<const EnumRecord> enums,
                std::span<const EntryRecord> entries);

void buildCatalogue(std::span<PackedStructView> out, std::span<const MessageRecord> messages,
                    std::span<const FieldRecord> fields, std::span<const LimitsRecord> limits,
                    std::span<const PackedStructView::Enum> enums);

template <std::size_t N>
std::array<PackedStructView::Enum, N> makeEnums(std::span<const EnumRecord> enums,
                                                std::span<const EntryRecord> entries) {
    std::array<PackedStructView::Enum, N> out;
    buildEnums(out, enums, entries);
    return out;
}

template <std::size_t N>
std::array<PackedStructView, N>
makeCatalogue(std::span<const MessageRecord> messages, std::span<const FieldRecord> fields,
              std::span<const LimitsRecord> limits, std::span<const PackedStructView::Enum> enums) {
    std::array<PackedStructView, N> out;
    buildCatalogue(out, messages, fields, limits, enums);
    return out;
}

} // namespace ORV::catalogue
