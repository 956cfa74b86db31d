/*
 * Reads and writes single parameter fields inside a session's message buffers. Each field's type
 * letter, bit position and explicit limits are boiled down once into an Access record by accessOf,
 * and that record drives checking, rounding and encoding through writeField. Param::Impl holds
 * spans onto the device, base and local copies of a field: get decodes the device copy, set writes
 * the local copy, set_direct writes the device copy and mirrors it into base, and has_changed
 * compares device against base. Param copies Impl's spans and Access into its own members and
 * picks an inline decoding mode, falling back to the library paths when none fits. SessionFields
 * does the same writes by key, without building a Param.
 */
#include <VexaAPI/SessionParamImpl.h>

#include <VexaAPI/SessionPrinting.h>

#include "session/FieldCodec.h"
#include "session/SessionFields.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ORV {
namespace {

using FieldCodec::letterOf;

// Maps the field's type letter to the expected alternative: 'g' shares the unsigned message with
// 'u', and every letter not listed, including 'f', 'n', 'p' and 'q', reports float.
[[noreturn]] [[gnu::noinline]] void throwMismatch(char letter) {
    switch (letter) {
    case 'b':
        throw std::runtime_error("Variant type mismatch. Expected bool.");
    case 'c':
        throw std::runtime_error("Variant type mismatch. Expected std::string.");
    case 'g':
    case 'u':
        throw std::runtime_error("Variant type mismatch. Expected unt32_t.");
    case 'i':
        throw std::runtime_error("Variant type mismatch. Expected int32_t.");
    default:
        throw std::runtime_error("Variant type mismatch. Expected float.");
    }
}

[[noreturn]] [[gnu::noinline]] void throwBadAccess() {
    throw std::bad_variant_access();
}

template <typename T>
[[noreturn]] [[gnu::noinline]] void throwOutOfRange(std::string_view key, T min, T max) {
    throw std::range_error(fmt::format("Key: {} range [{},{}] overflow", key, min, max));
}

// Used only for Mixed limits, where min and max need not share an alternative: std::get throws
// std::bad_variant_access when a bound is not of type T.
template <typename T>
void checkRange(std::string_view key, T value, const PackedStructView::Limits& limits) {
    const T min = std::get<T>(limits.min);
    const T max = std::get<T>(limits.max);
    if (value < min || value > max)
        throwOutOfRange(key, min, max);
}

// Explicit limits the long way, for bounds of mixed alternatives: a bound of another
// alternative than the value raises std::bad_variant_access.
void applyMixedLimits(std::string_view key, const ParamValue& value, float& rounded,
                      const PackedStructView::Limits& limits) {
    // At most one branch runs; string and bool values pass unchecked, and `rounded` is changed
    // only for a float whose step is a nonzero finite float.
    if (auto* i = std::get_if<int32_t>(&value)) {
        checkRange(key, *i, limits);
    } else if (auto* u = std::get_if<uint32_t>(&value)) {
        checkRange(key, *u, limits);
    } else if (auto* f = std::get_if<float>(&value)) {
        checkRange(key, *f, limits);
        const float step = std::get<float>(limits.step);
        if (step != 0.0f && std::isfinite(step))
            rounded = step * std::round(*f / step);
    }
}

// The common writer: type check, explicit limits (a float is rounded to the step), then
// the encoding. The value is read where it lies; only a rounded float is copied.
void writeField(const SessionAPI::Param::Impl::Access& a, const PackedStructView::Field& field,
                std::string_view key, const ParamValue& value, std::span<uint8_t> target) {
    // An absent or clipped-away buffer makes the whole write a silent no-op, so no type or range
    // error is raised either.
    if (target.empty())
        return;
    using Access = SessionAPI::Param::Impl::Access;
    const PackedStructView::Bits* bits = a.hasBits ? &a.bits : nullptr;
    // The ParamValue alternative indices follow accessOf: 0 int32_t, 1 uint32_t, 2 float, 3
    // string, 4 bool; a negative `required` skips the check.
    if (a.required >= 0 && value.index() != size_t(a.required))
        throwMismatch(a.letter);
    // Only numeric values (indices 0 to 2) are range-checked; strings and bools are encoded as
    // given even when the field has limits.
    if (a.limitKind != Access::NoLimits && value.index() <= 2) {
        float rounded = 0.0f;
        bool isRounded = false;
        switch (a.limitKind) {
        case Access::Signed: {
            const int32_t v = std::get<int32_t>(value); // another alternative: bad access
            if (v < a.min.i || v > a.max.i)
                throwOutOfRange(key, a.min.i, a.max.i);
            break;
        }
        case Access::Unsigned: {
            const uint32_t v = std::get<uint32_t>(value);
            if (v < a.min.u || v > a.max.u)
                throwOutOfRange(key, a.min.u, a.max.u);
            break;
        }
        case Access::Float: {
            const float v = std::get<float>(value);
            if (v < a.min.f || v > a.max.f)
                throwOutOfRange(key, a.min.f, a.max.f);
            // A zero or non-finite step means "any value": dividing by it would turn every
            // value into NaN.
            if (a.step.f != 0.0f && std::isfinite(a.step.f)) {
                // Rounds to the nearest multiple of the step: a step of 0.5 and a value of 1.3
                // give 1.3/0.5 = 2.6, rounded to 3, so 1.5 is encoded.
                rounded = a.step.f * std::round(v / a.step.f);
                isRounded = true;
            }
            break;
        }
        default:
            // Mixed limits: the float is seeded so that, when applyMixedLimits does not round it,
            // the unrounded value is still encoded through the rounded path.
            rounded = std::holds_alternative<float>(value) ? std::get<float>(value) : 0.0f;
            applyMixedLimits(key, value, rounded, *field.limits);
            isRounded = std::holds_alternative<float>(value);
            break;
        }
        if (isRounded) {
            FieldCodec::encodeAs(a.letter, bits, key, ParamValue(rounded), target);
            return;
        }
    }
    FieldCodec::encodeAs(a.letter, bits, key, value, target);
}

void writeValue(const SessionAPI::Param::Impl& param, const ParamValue& value,
                std::span<uint8_t> target) {
    writeField(param.access, *param.field, param.key, value, target);
}

// Bits count from the least significant bit of byte 0, so bit 10 is bit 2 of byte 1; a bit past
// the buffer reads as 0 instead of indexing out of range.
bool bitOf(std::span<const uint8_t> bytes, size_t bit) {
    return bit < 8 * bytes.size() && ((bytes[bit / 8] >> (bit % 8)) & 1u) != 0;
}

// Assembles `width` bits starting at `pos`, least significant first, capped at 32; with pos 3 and
// width 4, bits 3 to 6 become bits 0 to 3 of the result.
uint32_t groupOf(std::span<const uint8_t> bytes, const PackedStructView::Bits& bits) {
    uint32_t value = 0;
    for (unsigned k = 0; k < bits.width && k < 32; ++k) {
        if (bitOf(bytes, size_t{bits.pos} + k))
            value |= 1u << k;
    }
    return value;
}

// a >> s as an arithmetic shift, for shift counts of 32 and more too.
float shifted(int32_t a, unsigned s) {
    // The shift count is capped at 31 because shifting an int32_t by 32 or more is undefined; the
    // cap turns any negative value into -1 and any positive value into 0.
    return static_cast<float>(a >> std::min(s, 31u));
}

} // namespace

namespace SessionFields {

SessionAPI::Param::Impl::Access accessOf(const PackedStructView::Field& field) {
    SessionAPI::Param::Impl::Access a;
    // An empty type string yields '\0', which matches no case and leaves both `required` and
    // `limitKind` at their defaults.
    a.letter = field.type.empty() ? '\0' : field.type.front();
    switch (a.letter) {
    case 'i':
        a.required = 0;
        break;
    case 'g':
    case 'u':
        a.required = 1;
        break;
    case 'f':
    case 'n':
    case 'p':
    case 'q':
        a.required = 2;
        break;
    case 'c':
        a.required = 3;
        break;
    case 'b':
        a.required = 4;
        break;
    default:
        break;
    }
    if (field.bits) {
        a.hasBits = true;
        a.bits = *field.bits;
    }
    if (const auto& limits = field.limits) {
        // Starts as Mixed and narrows only when min and max hold the same alternative; a float
        // range also needs a float step, otherwise it stays Mixed and goes through
        // applyMixedLimits.
        a.limitKind = SessionAPI::Param::Impl::Access::Mixed;
        const size_t kind = limits->min.index();
        if (kind == limits->max.index()) {
            if (const auto* i = std::get_if<int32_t>(&limits->min)) {
                a.limitKind = SessionAPI::Param::Impl::Access::Signed;
                a.min.i = *i;
                a.max.i = std::get<int32_t>(limits->max);
            } else if (const auto* u = std::get_if<uint32_t>(&limits->min)) {
                a.limitKind = SessionAPI::Param::Impl::Access::Unsigned;
                a.min.u = *u;
                a.max.u = std::get<uint32_t>(limits->max);
            } else if (const auto* f = std::get_if<float>(&limits->min);
                       f != nullptr && std::holds_alternative<float>(limits->step)) {
                a.limitKind = SessionAPI::Param::Impl::Access::Float;
                a.min.f = *f;
                a.max.f = std::get<float>(limits->max);
                a.step.f = std::get<float>(limits->step);
            }
        }
    }
    return a;
}

// A field's byte range clipped to a buffer, so that a malformed layout cannot reach
// outside it.
std::span<uint8_t> fieldSpan(std::optional<std::vector<uint8_t>>& buffer,
                             const PackedStructView::Field& field) {
    if (!buffer)
        return {};
    const size_t size = buffer->size();
    // Both ends are clamped: in a 6-byte buffer a field at offset 4 of size 4 gives bytes 4 to 5,
    // and an offset past the end gives an empty span.
    const size_t begin = std::min<size_t>(field.offset, size);
    const size_t end = std::min<size_t>(size_t{field.offset} + field.size, size);
    return std::span<uint8_t>(buffer->data() + begin, end - begin);
}

Located locate(const SessionAPI::Impl& session, std::string_view key) {
    // The message is chosen from the full key, and the rest of the key after the message view's
    // own key must equal a field's key exactly; the first match wins.
    SessionAPI::Impl::ViewDataPair* message = session.lookupMsg(key);
    if (message == nullptr)
        throw std::runtime_error("Message not found");
    const auto fieldKey = key.substr(message->view.key.size());
    for (const auto& field : message->view.fields) {
        if (field.key == fieldKey)
            return {message, &field};
    }
    throw std::out_of_range("Key not found");
}

ParamValue get(const SessionAPI::Impl& session, std::string_view key) {
    const auto [message, field] = locate(session, key);
    return FieldCodec::decode(*field, fieldSpan(message->state.device, *field));
}

void setDirect(const SessionAPI::Impl& session, std::string_view key, const ParamValue& value) {
    const auto [message, field] = locate(session, key);
    // Nothing is written when the message has no device buffer, matching writeField's empty-target
    // rule.
    const auto device = fieldSpan(message->state.device, *field);
    if (device.empty())
        return;
    // The Access record is rebuilt on every call here, while Param::Impl keeps its own.
    writeField(accessOf(*field), *field, key, value, device);
    const auto base = fieldSpan(message->state.base, *field);
    // Base is overwritten with the freshly encoded device bytes, so has_changed reports no change
    // for this field until the device copy diverges again.
    if (!base.empty())
        std::copy_n(device.begin(), std::min(device.size(), base.size()), base.begin());
}

} // namespace SessionFields

ParamValue SessionAPI::Param::Impl::get() const {
    return FieldCodec::decodeAs(access.letter, access.hasBits ? &access.bits : nullptr,
                                deviceBytes);
}

void SessionAPI::Param::Impl::set(ParamValue value, std::span<uint8_t> target) const {
    writeValue(*this, value, target);
}

// Writes only the local copy; the device and base copies are left as they are.
void SessionAPI::Param::Impl::set(ParamValue value) const {
    writeValue(*this, value, localBytes);
}

// Dry run of set: the value is encoded into a scratch buffer of the local field's size, so the
// local bytes never change, and any exception from checking or encoding becomes false.
bool SessionAPI::Param::Impl::set_check(ParamValue value) const {
    if (localBytes.empty())
        return false;
    try {
        // Fields are small; the heap is needed only for an unusually long one.
        std::array<uint8_t, 256> small{};
        // Stays empty unless the field is longer than 256 bytes, so the usual case never touches
        // the heap.
        std::vector<uint8_t> large;
        if (localBytes.size() > small.size())
            large.assign(localBytes.size(), 0);
        const std::span<uint8_t> scratch = large.empty()
                                               ? std::span<uint8_t>(small).first(localBytes.size())
                                               : std::span<uint8_t>(large);
        writeValue(*this, value, scratch);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SessionAPI::Param::Impl::set_direct(ParamValue value) const {
    if (deviceBytes.empty())
        return;
    writeValue(*this, value, deviceBytes);
    // Same mirroring as SessionFields::setDirect, on the spans this Impl already holds.
    if (!baseBytes.empty())
        std::copy_n(deviceBytes.begin(), std::min(deviceBytes.size(), baseBytes.size()),
                    baseBytes.begin());
}

bool SessionAPI::Param::Impl::has_changed() const {
    if (deviceBytes.empty())
        return false;
    // Bit fields compare only their own bits, so neighbouring fields packed into the same bytes do
    // not count as a change; field->bits.value() throws std::bad_optional_access when such a field
    // has no bits.
    switch (letterOf(*field)) {
    case 'g': {
        const auto& bits = field->bits.value();
        return groupOf(deviceBytes, bits) != groupOf(baseBytes, bits);
    }
    case 'b': {
        const size_t bit = field->bits.value().pos;
        return bitOf(deviceBytes, bit) != bitOf(baseBytes, bit);
    }
    default:
        // The four-iterator std::equal also reports a change when the two spans differ in length,
        // for example when there is no base buffer.
        return !std::equal(deviceBytes.begin(), deviceBytes.end(), baseBytes.begin(),
                           baseBytes.end());
    }
}

std::optional<SessionAPI::Param::Limits> SessionAPI::Param::Impl::limits() const {
    // Explicit limits are returned unchanged; every other range is derived from the type letter
    // and the larger of the device and local sizes.
    if (field->limits)
        return Limits{field->limits->min, field->limits->max, field->limits->step};
    const size_t size = std::max(deviceBytes.size(), localBytes.size());
    switch (letterOf(*field)) {
    case 'g': {
        const unsigned width = std::min<unsigned>(field->bits.value().width, 32);
        // The 64-bit shift keeps width 32 from overflowing: width 3 gives max 7, width 32 gives
        // UINT32_MAX.
        const auto max = static_cast<uint32_t>((uint64_t{1} << width) - 1);
        return Limits{0u, max, 1u};
    }
    case 'i':
        switch (size) {
        case 1:
            return Limits{int32_t{-128}, int32_t{127}, int32_t{1}};
        case 2:
            return Limits{int32_t{-32768}, int32_t{32767}, int32_t{1}};
        case 4:
            return Limits{INT32_MIN, INT32_MAX, int32_t{1}};
        default:
            return std::nullopt;
        }
    case 'n':
    case 'p':
    case 'q': {
        const unsigned pos = field->bits.value().pos;
        // The step is 2^-pos, so pos 4 with a 1-byte field gives min -128>>4 = -8, max 127>>4 = 7
        // and step 0.0625; all three letters use the signed integer range.
        const float step = 1.0f / std::ldexp(1.0f, static_cast<int>(pos));
        switch (size) {
        case 1:
            return Limits{shifted(-128, pos), shifted(127, pos), step};
        case 2:
            return Limits{shifted(-32768, pos), shifted(32767, pos), step};
        case 4:
            return Limits{shifted(INT32_MIN, pos), shifted(INT32_MAX, pos), step};
        default:
            return std::nullopt;
        }
    }
    case 'u':
        switch (size) {
        case 1:
            return Limits{0u, 255u, 1u};
        case 2:
            return Limits{0u, 65535u, 1u};
        case 4:
            return Limits{0u, UINT32_MAX, 1u};
        default:
            return std::nullopt;
        }
    default:
        return std::nullopt;
    }
}

// Param caches Impl's spans and Access in its own members, so every constructor must end with
// takeAccess.
SessionAPI::Param::Param(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    takeAccess();
}

SessionAPI::Param::Param(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {
    takeAccess();
}

// A null impl leaves the cached members as they are; sizes are stored as uint16_t.
void SessionAPI::Param::takeAccess() noexcept {
    if (!impl_)
        return;
    const Impl& impl = *impl_;
    device_ = impl.deviceBytes.data();
    deviceSize_ = static_cast<uint16_t>(impl.deviceBytes.size());
    local_ = impl.localBytes.data();
    localSize_ = static_cast<uint16_t>(impl.localBytes.size());
    letter_ = impl.access.letter;
    required_ = impl.access.required;
    hasBits_ = impl.access.hasBits;
    bits_ = impl.access.bits;
    limitKind_ = impl.access.limitKind;
    min_ = impl.access.min;
    max_ = impl.access.max;
    step_ = impl.access.step;
    decode_ = inlineDecoding();
}

SessionAPI::Param::Decode SessionAPI::Param::inlineDecoding() const noexcept {
    const unsigned size = deviceSize_;
    const bool wordSized = size == 1 || size == 2 || size == 4;
    // Only bit-positioned 1-, 2- or 4-byte fields qualify for the inline fixed-point modes; any
    // other shape falls back to decodeInLibrary.
    const bool fixed = hasBits_ && wordSized && bits_.pos <= 126;
    switch (letter_) {
    case 'b':
        return hasBits_ && bits_.pos < 8 * size ? Decode::Bit : Decode::InLibrary;
    case 'u':
        return wordSized ? Decode::Unsigned : Decode::InLibrary;
    case 'i':
        return wordSized ? Decode::Signed : Decode::InLibrary;
    case 'g':
        // The group must fit inside the field: with 2 bytes, pos 12 and width 4 end at bit 16 and
        // qualify, while width 5 does not.
        return hasBits_ && size != 0 && size <= 4 && bits_.width < 32 &&
                       bits_.pos + bits_.width <= 8 * size
                   ? Decode::Group
                   : Decode::InLibrary;
    case 'q':
        return fixed ? Decode::SignedFixed : Decode::InLibrary;
    case 'p':
        return fixed ? Decode::UnsignedFixed : Decode::InLibrary;
    case 'n':
        return fixed ? Decode::NegatedFixed : Decode::InLibrary;
    case 'f':
        return size == 4 ? Decode::Float : Decode::InLibrary;
    case 'c':
        return size != 0 ? Decode::Text : Decode::InLibrary;
    default:
        return Decode::InLibrary;
    }
}

// The aliasing shared_ptr points at the Impl but owns the whole Owned block, so the session stays
// alive as long as any copy of this Param does.
SessionAPI::Param::Param(std::unique_ptr<Impl> impl, std::shared_ptr<const void> session) {
    struct Owned {
        std::unique_ptr<Impl> impl;
        std::shared_ptr<const void> session;
    };
    auto owned = std::make_shared<Owned>(Owned{std::move(impl), std::move(session)});
    impl_ = std::shared_ptr<Impl>(owned, owned->impl.get());
    takeAccess();
}

std::string_view SessionAPI::Param::key() const {
    return impl_->key;
}
ParamValue SessionAPI::Param::decodeInLibrary() const {
    return FieldCodec::decodeAs(letter_, hasBits_ ? &bits_ : nullptr,
                                std::span<const uint8_t>(device_, deviceSize_));
}
// Mirrors writeField on the cached Access; like it, a field with no local bytes makes this a
// silent no-op.
void SessionAPI::Param::setInLibrary(const ParamValue& value) const {
    if (localSize_ == 0)
        return;
    const std::span<uint8_t> target(local_, localSize_);
    const PackedStructView::Bits* bits = hasBits_ ? &bits_ : nullptr;
    const size_t index = value.index();
    if (required_ >= 0 && index != size_t(required_))
        throwMismatch(letter_);
    using Access = Impl::Access;
    if (limitKind_ != Access::NoLimits && index <= 2) {
        switch (limitKind_) {
        case Access::Signed: {
            // Raises what std::get would raise for a wrong alternative, so callers see the same
            // exception as from writeField.
            if (index != 0)
                throwBadAccess();
            const int32_t v = *std::get_if<int32_t>(&value);
            if (v < min_.i || v > max_.i)
                throwOutOfRange(impl_->key, min_.i, max_.i);
            break;
        }
        case Access::Unsigned: {
            if (index != 1)
                throwBadAccess();
            const uint32_t v = *std::get_if<uint32_t>(&value);
            if (v < min_.u || v > max_.u)
                throwOutOfRange(impl_->key, min_.u, max_.u);
            break;
        }
        case Access::Float: {
            if (index != 2)
                throwBadAccess();
            const float v = *std::get_if<float>(&value);
            if (v < min_.f || v > max_.f)
                throwOutOfRange(impl_->key, min_.f, max_.f);
            // A zero or non-finite step means "any value" (see writeValue).
            if (step_.f != 0.0f && std::isfinite(step_.f)) {
                FieldCodec::encodeAs(letter_, bits, impl_->key,
                                     ParamValue(step_.f * std::round(v / step_.f)), target);
                return;
            }
            break;
        }
        default:
            // Mixed limits need the Field's original variants, which are not cached, so the write
            // goes through the Impl.
            writeValue(*impl_, value, target);
            return;
        }
    }
    FieldCodec::encodeAs(letter_, bits, impl_->key, value, target);
}
bool SessionAPI::Param::set_check(const ParamValue& value) const {
    return impl_->set_check(value);
}
bool SessionAPI::Param::has_changed() const {
    return impl_->has_changed();
}
bool SessionAPI::Param::isReadable() const {
    return impl_->message->view.readable;
}
bool SessionAPI::Param::isWritable() const {
    return impl_->message->view.writable;
}
bool SessionAPI::Param::isTick() const {
    return impl_->message->view.tick;
}
bool SessionAPI::Param::isEnum() const {
    return impl_->field->enumeration != nullptr;
}

// Returns a copy of the entries, or nullopt when the field has no enumeration.
std::optional<std::vector<PackedStructView::Enum::Entry>> SessionAPI::Param::getEnum() const {
    if (impl_->field->enumeration == nullptr)
        return std::nullopt;
    return impl_->field->enumeration->entries;
}

std::optional<SessionAPI::Param::Limits> SessionAPI::Param::limits() const {
    return impl_->limits();
}

std::string SessionAPI::Param::description() const {
    std::ostringstream os;
    // Prints this one Param as a single-element span at description detail.
    printParams(os, PrintDetailLevel::Descriptions, std::span<const Param>(this, 1));
    return os.str();
}

} // namespace ORV
