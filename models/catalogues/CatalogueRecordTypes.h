#pragma once

// The plain records that every generated per-version catalogue unit is made of. This
// header stays free of the library's class headers so that those units compile in a
// fraction of a second; CatalogueRecords.h turns the records into PackedStructView arrays.

#include "session/KeyIndex.h"

#include <cstdint>

namespace ORV::catalogue {

// A string of the catalogue's text table. Offsets instead of pointers: records without
// pointers need no relocation when the library loads and stay in read-only pages.
struct Text {
    uint32_t offset;
    uint32_t length;
};

struct EntryRecord {
    Text name;
    uint32_t value;
};

struct EnumRecord {
    Text name;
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
    Text key;
    Text description;
    uint16_t offset;
    uint16_t size;
    char type;
    uint8_t pos;
    uint8_t width;
    bool hasBits;
    int16_t limits;      // index into the catalogue's limits, -1 for none
    int16_t enumeration; // index into the catalogue's enumerations, -1 for none
};

struct MessageRecord {
    Text key;
    uint8_t id;
    bool readable;
    bool writable;
    uint8_t apiMajor;
    uint16_t size;
    bool tick;
    uint16_t firstField;
    uint16_t fieldCount;
};

// One catalogue's records, constant-initialised in its own unit.
struct CatalogueRecords {
    const char* text; // every string of the catalogue, back to back
    const MessageRecord* messages;
    uint16_t messageCount;
    const FieldRecord* fields;
    uint32_t fieldCount;
    const LimitsRecord* limits;
    uint16_t limitCount;
    const EnumRecord* enums;
    uint16_t enumCount;
    const EntryRecord* entries;
    uint16_t entryCount;
    // The perfect hash over the catalogue's full keys, ordinals in field order.
    keyindex::Table keyIndex;
};

} // namespace ORV::catalogue
