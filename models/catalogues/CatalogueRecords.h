#pragma once

// The generated catalogue units describe every message as plain constexpr records
// (CatalogueRecordTypes.h) with one text table per catalogue, so they hold no pointers into
// each other and end up as read-only data without relocations. A LazyCatalogue turns them
// into the PackedStructView arrays that sessions use the first time someone looks at the
// catalogue, so that loading the library builds nothing.

#include "models/catalogues/CatalogueRecordTypes.h"

#include <VexaAPI/CatalogueTypes.h>

#include <cstddef>
#include <mutex>

namespace ORV::catalogue {

struct LazyCatalogue {
    constexpr LazyCatalogue(const CatalogueRecords& r, std::size_t messages, std::size_t enums)
        : records(&r), messageCount(messages), enumCount(enums) {}

    const CatalogueRecords* records;
    std::size_t messageCount;
    std::size_t enumCount;
    // Built once, kept for the life of the process.
    mutable std::once_flag once;
    mutable const PackedStructView* messages = nullptr;
    mutable const PackedStructView::Enum* enums = nullptr;
    // Publishes the key index for sessions of the built messages.
    mutable keyindex::Registration keys;
};

struct KnownApiRecord {
    OrvaneDeviceVersionPair version;
    const LazyCatalogue* catalogue;
};

struct LazyKnownApis {
    constexpr LazyKnownApis(const KnownApiRecord* e, std::size_t n) : entries(e), count(n) {}

    const KnownApiRecord* entries;
    std::size_t count;
    mutable std::once_flag once;
    mutable const KnownApi* built = nullptr;
};

} // namespace ORV::catalogue
