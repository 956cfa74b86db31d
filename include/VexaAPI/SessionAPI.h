#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ORV {

class OrvaneDevice;

// A shared handle on one device's parameter session. Copies share the session; it lives
// until the last handle goes. Keys are the message key followed by the field key, e.g.
// "/config/input_gain".
class VEXAAPI_EXPORT SessionAPI {
public:
    class Impl;

    // One field of one message. Copies share the same state. A parameter points into its
    // session's buffers and must not be used once the session is gone.
    class VEXAAPI_EXPORT Param {
    public:
        class Impl;

        struct Limits {
            ParamValue min;
            ParamValue max;
            ParamValue step;
        };

        explicit Param(std::unique_ptr<Impl> impl);
        // `session` keeps the session that owns the field's buffers alive for as long as
        // the parameter exists (may be empty for sessions not held by a shared handle).
        Param(std::unique_ptr<Impl> impl, std::shared_ptr<const void> session);
        // Shares a state that someone else owns: sessions hand out the state they keep for
        // each field, owned together with the session itself.
        explicit Param(std::shared_ptr<Impl> impl) noexcept;

        std::string_view key() const;
        // Decoded from the device image: a staged value shows only after the next poll
        // or an explicit write. Inline (below), since hosts read many values per frame:
        // the common numeric fields decode in place, the rest in the library.
        ParamValue get() const;
        // Checks the value against the field's type and limits (a float is rounded to the
        // step) and stages it for the next tick. Nothing happens on a read-only message.
        // Taken by reference: the value is only read, and hosts set values every frame.
        // Inline (below): every value that fits its field is stored in place.
        void set(const ParamValue& value) const;
        // Whether set would accept the value; stages nothing and never raises.
        bool set_check(const ParamValue& value) const;
        // Whether the most recent read or write changed the field.
        bool has_changed() const;
        bool isReadable() const;
        bool isWritable() const;
        bool isTick() const;
        bool isEnum() const;
        std::optional<std::vector<PackedStructView::Enum::Entry>> getEnum() const;
        // Explicit limits of the field, or the natural range of its encoding.
        std::optional<Limits> limits() const;
        // The field's description followed by a line feed.
        std::string description() const;

        // The state behind the handle, for the library's own device models and
        // simulated backends (set_direct and friends).
        Impl& impl() const { return *impl_; }

    private:
        friend class Impl;
        friend class SessionAPI::Impl;
        union Number {
            int32_t i;
            uint32_t u;
            float f;
        };
        // How get decodes a field in place, or not.
        enum class Decode : uint8_t {
            InLibrary,
            Bit,
            Unsigned,
            Signed,
            Group,
            SignedFixed,
            UnsignedFixed,
            NegatedFixed,
            Float,
            Text
        };

        // A handle on `state` with what `image` (a handle on the same state) copied from it:
        // sessions keep one image per field, so that handing out a parameter copies it.
        Param(const Param& image, std::shared_ptr<Impl> state) noexcept;

        void takeAccess() noexcept;
        // The letter and every bound the inline decoding needs (sizes, bit positions),
        // checked once when the handle is made.
        Decode inlineDecoding() const noexcept;
        // The first one to four bytes (size) as a little-endian number.
        static uint32_t littleEndian(const uint8_t* b, unsigned size) {
            return size == 1   ? uint32_t{b[0]}
                   : size == 2 ? uint32_t(b[0] | b[1] << 8)
                   : size == 3 ? uint32_t(b[0] | b[1] << 8 | b[2] << 16)
                               : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                     uint32_t(b[3]) << 24;
        }
        // Every field the inline part of get leaves out: text, odd sizes, missing bits.
        ParamValue decodeInLibrary() const;
        // Every case the inline part of set leaves out, errors included.
        void setInLibrary(const ParamValue& value) const;

        // Owns the session too when the parameter came from a shared session.
        std::shared_ptr<Impl> impl_;
        // What get and set need, copied from the state when the handle is made (it never
        // changes while the session lives), so that a value access reads this handle and
        // the field's bytes alone.
        const uint8_t* device_ = nullptr;
        uint8_t* local_ = nullptr;
        uint16_t deviceSize_ = 0;
        uint16_t localSize_ = 0;
        char letter_ = '\0';
        int8_t required_ = -1; // the value alternative the letter takes, -1 for any
        PackedStructView::Bits bits_;
        bool hasBits_ = false;
        uint8_t limitKind_ = 0; // Impl::Access::LimitKind
        // How get decodes the field inline (inlineDecoding).
        Decode decode_ = Decode::InLibrary;
        Number min_{}, max_{}, step_{};
    };

    // Wraps a session built from a catalogue (see SessionAPIImpl.h). A null pointer gives
    // an empty handle; its operations raise std::runtime_error "Session not bound".
    explicit SessionAPI(std::unique_ptr<Impl> impl);

    // Raises std::runtime_error "Message not found" or std::out_of_range "Key not found".
    Param getParam(std::string_view key) const;
    // Every parameter whose key begins with `prefix`, in catalogue order.
    std::vector<Param> getParams(std::string_view prefix) const;
    // Every key that begins with `prefix`, in catalogue order; "" gives all of them.
    std::vector<std::string> getKeys(std::string_view prefix) const;
    OrvaneDeviceVersionPair getVersion() const;
    // Reads or writes one message now; the result is the device's byte count, 0 when the
    // key names no message or there is nothing to send.
    int read(const OrvaneDevice& device, std::string_view key) const;
    int write(const OrvaneDevice& device, std::string_view key) const;

    // The session itself, which the device model polls (init_tick, tick).
    Impl& impl() const;

private:
    std::shared_ptr<Impl> impl_;
};

inline SessionAPI::Param::Param(const Param& image, std::shared_ptr<Impl> state) noexcept
    : impl_(std::move(state)), device_(image.device_), local_(image.local_),
      deviceSize_(image.deviceSize_), localSize_(image.localSize_), letter_(image.letter_),
      required_(image.required_), bits_(image.bits_), hasBits_(image.hasBits_),
      limitKind_(image.limitKind_), decode_(image.decode_), min_(image.min_), max_(image.max_),
      step_(image.step_) {}

[[gnu::always_inline]] inline ParamValue SessionAPI::Param::get() const {
    const uint8_t* const b = device_;
    // 2^-pos as a float, exact for the fraction counts below 127.
    const auto inverseScale = [this] {
        return std::bit_cast<float>(uint32_t(127 - bits_.pos) << 23);
    };
    const auto signedWord = [b, this] {
        const uint32_t raw = littleEndian(b, deviceSize_);
        return deviceSize_ == 1   ? int32_t(int8_t(raw))
               : deviceSize_ == 2 ? int32_t(int16_t(raw))
                                  : int32_t(raw);
    };
    switch (decode_) {
    case Decode::Bit:
        return ((b[bits_.pos / 8] >> (bits_.pos % 8)) & 1u) != 0;
    case Decode::Unsigned:
        return littleEndian(b, deviceSize_);
    case Decode::Signed:
        return signedWord();
    case Decode::Group:
        return (littleEndian(b, deviceSize_) >> bits_.pos) & ((1u << bits_.width) - 1);
    case Decode::SignedFixed:
        return float(signedWord()) * inverseScale();
    case Decode::UnsignedFixed:
        return float(littleEndian(b, deviceSize_)) * inverseScale();
    case Decode::NegatedFixed:
        return -(float(littleEndian(b, deviceSize_)) * inverseScale());
    case Decode::Float:
        return std::bit_cast<float>(littleEndian(b, 4));
    case Decode::Text:
        return ParamValue(std::in_place_index<3>, reinterpret_cast<const char*>(b),
                          size_t{deviceSize_});
    default:
        return decodeInLibrary();
    }
}

// Stores what fits without a question and hands everything else to the library, which
// checks again and raises: a value outside its limits or its bytes, a value of another
// alternative, explicit limits of mixed alternatives, saturating fixed-point values, odd
// sizes and bit groups. The library's writer gives the same bytes for every value stored
// here.
[[gnu::always_inline]] inline void SessionAPI::Param::set(const ParamValue& value) const {
    uint8_t* const b = local_;
    const unsigned size = localSize_;
    const size_t index = value.index();
    const auto store = [b, size](uint32_t raw) {
        for (unsigned i = 0; i < size; ++i)
            b[i] = static_cast<uint8_t>(raw >> (8 * i));
    };
    const auto fitsUnsigned = [size](uint32_t raw) {
        return size == 4 || (size == 2 && raw <= 0xFFFFu) || (size == 1 && raw <= 0xFFu);
    };
    const auto fitsSigned = [size](int32_t v) {
        return size == 4 || (size == 2 && v >= -32768 && v <= 32767) ||
               (size == 1 && v >= -128 && v <= 127);
    };
    switch (letter_) {
    case 'b':
        if (limitKind_ == 0 && index == 4 && hasBits_ && bits_.pos < 8 * size) {
            const auto mask = static_cast<uint8_t>(1u << (bits_.pos % 8));
            uint8_t& byte = b[bits_.pos / 8];
            byte = *std::get_if<bool>(&value) ? static_cast<uint8_t>(byte | mask)
                                              : static_cast<uint8_t>(byte & ~mask);
            return;
        }
        break;
    case 'u':
    case 'g':
        if (index == 1) {
            const uint32_t v = *std::get_if<uint32_t>(&value);
            if (limitKind_ != 0 && (limitKind_ != 2 || v < min_.u || v > max_.u))
                break;
            if (letter_ == 'u') {
                if (!fitsUnsigned(v))
                    break;
                store(v);
                return;
            }
            // A bit group inside a field of one to four bytes.
            if (!hasBits_ || bits_.width >= 32 || (v >> bits_.width) != 0 ||
                bits_.pos + bits_.width > 8 * size || size == 0 || size > 4)
                break;
            const uint32_t word = littleEndian(b, size);
            const uint32_t mask = ((1u << bits_.width) - 1u) << bits_.pos;
            store((word & ~mask) | (v << bits_.pos));
            return;
        }
        break;
    case 'i':
        if (index == 0) {
            const int32_t v = *std::get_if<int32_t>(&value);
            if (limitKind_ != 0 && (limitKind_ != 1 || v < min_.i || v > max_.i))
                break;
            if (!fitsSigned(v))
                break;
            store(static_cast<uint32_t>(v));
            return;
        }
        break;
    case 'c':
        if (index == 3) {
            const std::string& text = *std::get_if<std::string>(&value);
            const size_t count = text.size() < size ? text.size() : size;
            if (count != 0)
                std::memcpy(b, text.data(), count);
            if (count != size)
                std::memset(b + count, 0, size - count);
            return;
        }
        break;
    case 'f':
    case 'q':
    case 'p':
    case 'n': {
        if (index != 2 || size == 0 || (limitKind_ != 0 && limitKind_ != 3))
            break;
        float v = *std::get_if<float>(&value);
        if (limitKind_ == 3) {
            if (v < min_.f || v > max_.f)
                break;
            // A zero or non-finite step means "any value".
            if (step_.f != 0.0f && std::isfinite(step_.f))
                v = step_.f * std::round(v / step_.f);
        }
        if (letter_ == 'f') {
            if (size == 4)
                std::memcpy(b, &v, sizeof v);
            return;
        }
        if (!hasBits_ || bits_.pos > 127 || (size != 1 && size != 2 && size != 4))
            break;
        // 2^pos as a float, exact; values that would saturate are the library's.
        const float x =
            (letter_ == 'n' ? -v : v) * std::bit_cast<float>(uint32_t(127 + bits_.pos) << 23);
        if (letter_ == 'q') {
            if (!(x >= -2147483648.0f && x < 2147483648.0f))
                break;
            const auto raw = static_cast<int32_t>(x);
            if (!fitsSigned(raw))
                break;
            store(static_cast<uint32_t>(raw));
            return;
        }
        if (!(x >= 0.0f && x < 4294967296.0f))
            break;
        const auto raw = static_cast<uint32_t>(x);
        if (!fitsUnsigned(raw))
            break;
        store(raw);
        return;
    }
    default:
        break;
    }
    setInLibrary(value);
}

} // namespace ORV
