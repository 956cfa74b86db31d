#pragma once

#include <VexaAPI/PackedStructView.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ORV::Emulation {

// The message memory of an emulated device, laid out by a message catalogue: one byte
// image per message. It starts as a device fresh from the factory would: zero where zero
// is a valid value, otherwise the field's valid value nearest zero (or its first
// enumeration entry), so that every field lies inside its limits. The meters of a "/level"
// message follow a synthetic signal over the process clock each time they are read. Hosts
// read readable messages and write writable ones; the device itself may also set fields by
// key (version, serial, status values).
//
// Not thread-safe: the owning device locks around it.
class DeviceMessageMemory {
public:
    DeviceMessageMemory() = default;
    // The catalogue must outlive the memory (catalogues are static tables).
    explicit DeviceMessageMemory(std::span<const PackedStructView> catalogue);

    // The message with this identifier (the first one, as hosts look them up), or null.
    const PackedStructView* find(uint8_t messageId) const;
    const PackedStructView* findByKey(std::string_view messageKey) const;

    // The bytes of a message as the host reads them, at most `maxLength` of them; nothing
    // when the message does not exist or is not readable. Meters carry the signal of the
    // moment (see meterLevel).
    std::optional<std::vector<uint8_t>> read(uint8_t messageId, size_t maxLength) const;
    // Stores what the host wrote: at most the message size is kept; bytes beyond a short
    // write stay as they were. False when the message does not exist or is not writable.
    // Write-only messages (triggers) are accepted and remembered as the last write.
    bool write(uint8_t messageId, std::span<const uint8_t> data);

    // The whole image of a message (for tests and the device itself), empty if unknown.
    std::vector<uint8_t> image(uint8_t messageId) const;

    // Field access by full key ("/version/serial"). Unsigned fields of 1, 2 or 4 bytes and
    // text fields are supported; false when the key is missing or of another type. A value
    // that does not fit the field is cut to its low bytes; text is cut or zero-padded.
    bool setUnsigned(std::string_view fullKey, uint32_t value);
    bool setText(std::string_view fullKey, std::string_view text);
    std::optional<uint32_t> getUnsigned(std::string_view fullKey) const;

    // The synthetic level of meter `index` (its position in the "/level" message) at
    // `seconds`, as a fraction of its range: a slow swell with faster flicker, peaks that
    // now and then reach the top, and the two channels of a pair close together.
    static double meterLevel(std::size_t index, double seconds);

private:
    struct Slot {
        const PackedStructView* view = nullptr;
        std::vector<uint8_t> bytes;
    };
    struct Located {
        Slot* slot = nullptr;
        const PackedStructView::Field* field = nullptr;
    };

    Slot* slotById(uint8_t messageId);
    const Slot* slotById(uint8_t messageId) const;
    Located locate(std::string_view fullKey);

    std::vector<Slot> slots_;
};

} // namespace ORV::Emulation
