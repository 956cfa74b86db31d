#include <VexaAPI/PackedStructCodec.h>

#include "session/FieldCodec.h"

#include <fmt/format.h>

#include <stdexcept>

namespace ORV {

namespace FieldCodec {

void throwOverflow() {
    throw std::runtime_error("Overflow error");
}

void throwRangeOverflow(std::string_view key) {
    throw std::range_error(fmt::format("Key: {} range overflow", key));
}

} // namespace FieldCodec

ParamValue decode(const PackedStructView::Field& field, std::span<const uint8_t> bytes) {
    return FieldCodec::decode(field, bytes);
}

void encode(const PackedStructView::Field& field, std::string_view key, const ParamValue& value,
            std::span<uint8_t> bytes) {
    FieldCodec::encode(field, key, value, bytes);
}

} // namespace ORV
