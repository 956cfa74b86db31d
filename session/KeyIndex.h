#pragma once

// The perfect hash over one catalogue's full keys ("/config/input_gain"), made when the
// catalogues are generated: a key's hash (KeyHash.h) picks a bucket by its top bits, the
// bucket's displacement is XORed into its low bits, and that slot names the only field the
// key can be, so that a lookup is one hash and one comparison. Kept free of the library's
// class headers: every generated catalogue unit includes it.

#include <cstddef>
#include <cstdint>

namespace ORV {

struct PackedStructView;

namespace keyindex {

inline constexpr uint16_t emptySlot = 0xFFFF;

struct Table {
    uint64_t seed; // the hash keys are drawn from it
    uint8_t bucketBits;
    uint8_t slotBits;
    const uint16_t* displacements; // one per bucket
    const uint16_t* slots;         // the ordinal of the field in catalogue order, or emptySlot
};

// Ties a table to the message array built from the same catalogue; lives in static storage
// beside the catalogue (no allocation, nothing to release).
struct Registration {
    const PackedStructView* messages = nullptr;
    std::size_t messageCount = 0;
    const Table* table = nullptr;
    const Registration* next = nullptr;
};

// Publishes a catalogue's table once its messages are built; thread-safe.
void registerTable(Registration& registration);
// The table made for exactly this message array, or null (catalogues put together by
// hand, parts of a catalogue).
const Table* tableOf(const PackedStructView* messages, std::size_t messageCount);

} // namespace keyindex
} // namespace ORV
