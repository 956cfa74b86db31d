#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace ORV {

// Decodes one field from its own bytes (`bytes` is the field's span, empty when the
// buffer does not exist, in which case the zero value of the field's alternative results).
// Raises std::bad_optional_access for a bit or fixed-point field without `bits`.
VEXAAPI_EXPORT ParamValue decode(const PackedStructView::Field& field,
                                 std::span<const uint8_t> bytes);

// Encodes `value` into the field's span. `key` is the parameter's full key and appears in
// error texts only. Every check runs before the first byte changes, so a failed encode
// leaves `bytes` as it was: std::runtime_error "Overflow error", std::range_error
// "Key: {} range overflow", std::bad_variant_access for a value of the wrong alternative,
// std::bad_optional_access for a bit or fixed-point field without `bits`.
VEXAAPI_EXPORT void encode(const PackedStructView::Field& field, std::string_view key,
                           const ParamValue& value, std::span<uint8_t> bytes);

} // namespace ORV
