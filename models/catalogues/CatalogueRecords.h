#pragma once

// The generated catalogue units describe every message as plain constexpr records
// (CatalogueRecordTypes.h), which compile in a fraction of the time that aggregate
// initialisers of PackedStructView take and end up as read-only data. One loop per
// catalogue turns them into the PackedStructView arrays that sessions use; it runs while
// the library loads, before any other static initialiser of the library that might look at
// a catalogue.

#include "models/catalogues/CatalogueRecordTypes.h"

#include <VexaAPI/PackedStructView.h>

#include <array>
#include <cstddef>
#include <span>

// Catalogues are built before the library's other static objects (101 is the first
// priority open to programs), so a static table elsewhere may copy from them safely.
#define VEXA_CATALOGUE_INIT __attribute__((init_priority(101)))

namespace ORV::catalogue {

void buildEnums(std::span<PackedStructView::Enum> out, const CatalogueRecords& records);

void buildCatalogue(std::span<PackedStructView> out, const CatalogueRecords& records,
                    std::span<const PackedStructView::Enum> enums);

template <std::size_t N>
std::array<PackedStructView::Enum, N> makeEnums(const CatalogueRecords& records) {
    std::array<PackedStructView::Enum, N> out;
    buildEnums(out, records);
    return out;
}

template <std::size_t N>
std::array<PackedStructView, N> makeCatalogue(const CatalogueRecords& records,
                                              std::span<const PackedStructView::Enum> enums) {
    std::array<PackedStructView, N> out;
    buildCatalogue(out, records, enums);
    return out;
}

} // namespace ORV::catalogue
