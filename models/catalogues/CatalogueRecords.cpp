/*
 * Turns a catalogue's constant records into the PackedStructView and enumeration arrays that
 * sessions read, on first use. messagesOf and enumsOf share one once flag per catalogue, so
 * whichever runs first builds both. build makes the enumerations before the messages because
 * fields point into them, then registers the key index. knownApisOf builds its table once and, by
 * calling messagesOf for each entry, builds every catalogue the table lists. Nothing built is ever
 * freed.
 */
#include "models/catalogues/CatalogueRecords.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

namespace ORV::catalogue {

namespace {

// PackedStructView::Field::type is a string view; every catalogue shares these letters.
constexpr std::string_view kLetters = "bcfgiunpq";

// Returns a one-character view into kLetters rather than into the record, so every field's type
// shares that static text; 'f', for instance, gives kLetters.substr(2, 1). An unknown letter
// throws.
std::string_view letter(char type) {
    const auto at = kLetters.find(type);
    if (at == std::string_view::npos) {
        throw std::logic_error("catalogue record with an unknown type letter");
    }
    return kLetters.substr(at, 1);
}

// No copy is made: the view points into the catalogue's text table at `offset` for `length`
// characters, so no terminator is needed.
std::string_view textOf(const CatalogueRecords& records, Text text) {
    return std::string_view(records.text + text.offset, text.length);
}

// Only 'i' and 'u' read the integer members, narrowed to 32 bits; any other kind reads the float
// members. A 'u' record with lo 0, hi 80 and step 1 gives uint32 limits 0, 80 and 1.
PackedStructView::Limits limitsOf(const LimitsRecord& r) {
    switch (r.kind) {
    case 'i':
        return {ParamValue{static_cast<int32_t>(r.lo)}, ParamValue{static_cast<int32_t>(r.hi)},
                ParamValue{static_cast<int32_t>(r.step)}};
    case 'u':
        return {ParamValue{static_cast<uint32_t>(r.lo)}, ParamValue{static_cast<uint32_t>(r.hi)},
                ParamValue{static_cast<uint32_t>(r.step)}};
    default:
        return {ParamValue{r.flo}, ParamValue{r.fhi}, ParamValue{r.fstep}};
    }
}

// Each enumeration's entries are a contiguous slice of the shared entry array: firstEntry 4 with
// entryCount 3 takes entries 4, 5 and 6. The count check ties the output array, sized from
// LazyCatalogue::enumCount, to the records.
void buildEnums(std::span<PackedStructView::Enum> out, const CatalogueRecords& records) {
    if (out.size() != records.enumCount) {
        throw std::logic_error("catalogue enumerations and their records differ in number");
    }
    const std::span<const EnumRecord> enums(records.enums, records.enumCount);
    const std::span<const EntryRecord> entries(records.entries, records.entryCount);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const EnumRecord& e = enums[i];
        out[i].name = textOf(records, e.name);
        out[i].entries.reserve(e.entryCount);
        for (const EntryRecord& entry : entries.subspan(e.firstEntry, e.entryCount)) {
            out[i].entries.push_back({textOf(records, entry.name), entry.value});
        }
    }
}

// Fields come from the slice firstField to firstField+fieldCount. A limits or enumeration index of
// -1 leaves that member unset, and an enumeration index points into `enums`, which must already be
// built and must outlive the views.
void buildCatalogue(std::span<PackedStructView> out, const CatalogueRecords& records,
                    const PackedStructView::Enum* enums) {
    if (out.size() != records.messageCount) {
        throw std::logic_error("catalogue messages and their records differ in number");
    }
    const std::span<const MessageRecord> messages(records.messages, records.messageCount);
    const std::span<const FieldRecord> fields(records.fields, records.fieldCount);
    const std::span<const LimitsRecord> limits(records.limits, records.limitCount);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const MessageRecord& m = messages[i];
        PackedStructView& view = out[i];
        view.key = textOf(records, m.key);
        view.messageId = m.id;
        view.readable = m.readable;
        view.writable = m.writable;
        view.apiMajorVersion = m.apiMajor;
        view.size = m.size;
        view.tick = m.tick;
        view.fields.reserve(m.fieldCount);
        for (const FieldRecord& f : fields.subspan(m.firstField, m.fieldCount)) {
            PackedStructView::Field& field = view.fields.emplace_back();
            field.key = textOf(records, f.key);
            field.offset = f.offset;
            field.size = f.size;
            field.type = letter(f.type);
            if (f.hasBits) {
                field.bits = PackedStructView::Bits{f.pos, f.width};
            }
            if (f.limits >= 0) {
                field.limits = limitsOf(limits[static_cast<std::size_t>(f.limits)]);
            }
            field.description = textOf(records, f.description);
            if (f.enumeration >= 0) {
                field.enumeration = &enums[static_cast<std::size_t>(f.enumeration)];
            }
        }
    }
}

// Both arrays stay in unique_ptrs until both are built. If a builder throws, they are freed,
// nothing is published, and std::call_once lets the next caller try again.
void build(const LazyCatalogue& c) {
    // Released never: catalogues live as long as the process, and pointers into them are
    // kept by sessions and hosts.
    auto enums = std::make_unique<PackedStructView::Enum[]>(c.enumCount);
    buildEnums(std::span(enums.get(), c.enumCount), *c.records);
    auto messages = std::make_unique<PackedStructView[]>(c.messageCount);
    buildCatalogue(std::span(messages.get(), c.messageCount), *c.records, enums.get());
    c.enums = enums.release();
    c.messages = messages.release();
    c.keys.messages = c.messages;
    c.keys.messageCount = c.messageCount;
    c.keys.table = &c.records->keyIndex;
    // Registered only after messages and messageCount are set, so the registration points at
    // finished arrays.
    keyindex::registerTable(c.keys);
}

} // namespace

const PackedStructView* messagesOf(const LazyCatalogue& catalogue) {
    std::call_once(catalogue.once, build, catalogue);
    return catalogue.messages;
}

const PackedStructView::Enum* enumsOf(const LazyCatalogue& catalogue) {
    std::call_once(catalogue.once, build, catalogue);
    return catalogue.enums;
}

const KnownApi* knownApisOf(const LazyKnownApis& table) {
    std::call_once(table.once, [&table] {
        auto built = std::make_unique<KnownApi[]>(table.count);
        for (std::size_t i = 0; i < table.count; ++i) {
            const LazyCatalogue& c = *table.entries[i].catalogue;
            built[i] = KnownApi{table.entries[i].version,
                                std::span<const PackedStructView>(messagesOf(c), c.messageCount)};
        }
        table.built = built.release();
    });
    return table.built;
}

} // namespace ORV::catalogue
