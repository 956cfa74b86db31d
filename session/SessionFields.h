#pragma once

// Single fields of a session reached by key without making a parameter: the library's own
// few lookups right after a device opens (its firmware version, a simulated device's
// identity) need neither a shared state nor the key index.

#include <VexaAPI/ParamValue.h>
#include <VexaAPI/SessionParamImpl.h>

#include <span>
#include <string_view>

namespace ORV::SessionFields {

// What value access needs of a field (letter, bits, explicit limits).
SessionAPI::Param::Impl::Access accessOf(const PackedStructView::Field& field);

// The field's bytes inside one buffer of its message, clipped to the buffer; empty when
// the buffer does not exist.
std::span<uint8_t> fieldSpan(std::optional<std::vector<uint8_t>>& buffer,
                             const PackedStructView::Field& field);

struct Located {
    SessionAPI::Impl::ViewDataPair* message;
    const PackedStructView::Field* field;
};

// The message and field `key` names, resolved as getParam resolves it, with its errors
// ("Message not found", "Key not found").
Located locate(const SessionAPI::Impl& session, std::string_view key);

// getParam(key).get() and getParam(key).impl().set_direct(value).
ParamValue get(const SessionAPI::Impl& session, std::string_view key);
void setDirect(const SessionAPI::Impl& session, std::string_view key, const ParamValue& value);

} // namespace ORV::SessionFields
