/*
 * Walks a configuration descriptor set one descriptor at a time by bLength, remembering the
 * interface number of the last alternate setting 0 seen. The first functional descriptor after
 * that setting of the wanted interface is copied into out, at most nine bytes. Any broken length
 * ends the walk with TSTATUS_FAILED.
 */
#include "firmware/dfu/DfuFunctionalDescriptor.h"

#include <algorithm>
#include <optional>

namespace Pellix {

namespace {
// The standard USB type of an interface descriptor.
constexpr uint8_t kInterfaceDescriptorType = 4;
// bInterfaceNumber and bAlternateSetting sit at offsets 2 and 3.
constexpr size_t kInterfaceFieldsEnd = 4;
} // namespace

TSTATUS FindDfuFunctionalDescriptor(std::span<const uint8_t> configuration, uint8_t interfaceNumber,
                                    DfuFunctionalDescriptor& out) {
    out = {};
    if (configuration.size() < 2) {
        return TSTATUS_FAILED;
    }
    std::optional<uint8_t> interfaceOfSetting0;
    size_t offset = 0;
    while (offset < configuration.size()) {
        // Fewer than 2 bytes left cannot hold bLength and bDescriptorType.
        if (configuration.size() - offset < 2) {
            return TSTATUS_FAILED;
        }
        const size_t length = configuration[offset];
        // A bLength of 0 would never advance offset; the upper bound keeps subspan inside the set.
        if (length < 2 || length > configuration.size() - offset) {
            return TSTATUS_FAILED;
        }
        const auto descriptor = configuration.subspan(offset, length);
        const uint8_t type = descriptor[1];
        if (type == kInterfaceDescriptorType) {
            // An interface descriptor too short to say which setting it is counts as none.
            if (length >= kInterfaceFieldsEnd && descriptor[3] == 0) {
                // A nonzero alternate setting leaves this unchanged, so a functional descriptor
                // after setting 1 of the wanted interface still matches.
                interfaceOfSetting0 = descriptor[2];
            }
        } else if (type == DfuFunctionalDescriptor::kDescriptorType && interfaceOfSetting0 &&
                   *interfaceOfSetting0 == interfaceNumber) {
            // A longer descriptor is cut to 9 bytes; a shorter one leaves the rest zero from the
            // clearing of out.
            const size_t n = std::min(length, DfuFunctionalDescriptor::kSize);
            std::copy_n(descriptor.begin(), n, out.bytes.begin());
            return TSTATUS_SUCCESS;
        }
        offset += length;
    }
    return TSTATUS_FAILED;
}

} // namespace Pellix
