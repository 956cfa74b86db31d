#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>

#include <bit>
#include <cstdint>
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
        // Inline (below) for the bit and integer fields without explicit limits.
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

        // A handle on `state` with what `image` (a handle on the same state) copied from it:
        // sessions keep one image per field, so that handing out a parameter copies it.
        Param(const Param& image, std::shared_ptr<Impl> state) noexcept;

        void takeAccess() noexcept;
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
      limitKind_(image.limitKind_), min_(image.min_), max_(image.max_), step_(image.step_) {}

[[gnu::always_inline]] inline ParamValue SessionAPI::Param::get() const {
    const uint8_t* const b = device_;
    const unsigned size = deviceSize_;
    const auto word = [b, size]() -> uint32_t {
        return size == 1   ? uint32_t{b[0]}
               : size == 2 ? uint32_t(b[0] | b[1] << 8)
                           : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                 uint32_t(b[3]) << 24;
    };
    const bool wordSized = size == 1 || size == 2 || size == 4;
    // 2^-pos as a float, exact for the fraction counts below 127.
    const auto inverseScale = [this] {
        return std::bit_cast<float>(uint32_t(127 - bits_.pos) << 23);
    };
    switch (letter_) {
    case 'b':
        if (hasBits_ && bits_.pos < 8 * size)
            return ((b[bits_.pos / 8] >> (bits_.pos % 8)) & 1u) != 0;
        break;
    case 'u':
        if (wordSized)
            return word();
        break;
    case 'i':
        if (wordSized) {
            const uint32_t raw = word();
            return size == 1   ? int32_t(int8_t(raw))
                   : size == 2 ? int32_t(int16_t(raw))
                               : int32_t(raw);
        }
        break;
    case 'g':
        if (hasBits_ && size <= 4 && bits_.width < 32 && bits_.pos + bits_.width <= 8 * size &&
            size != 3 && size != 0)
            return (word() >> bits_.pos) & ((1u << bits_.width) - 1);
        break;
    case 'q':
        if (hasBits_ && wordSized && bits_.pos <= 126) {
            const uint32_t raw = word();
            const int32_t v = size == 1   ? int32_t(int8_t(raw))
                              : size == 2 ? int32_t(int16_t(raw))
                                          : int32_t(raw);
            return float(v) * inverseScale();
        }
        break;
    case 'p':
        if (hasBits_ && wordSized && bits_.pos <= 126)
            return float(word()) * inverseScale();
        break;
    case 'n':
        if (hasBits_ && wordSized && bits_.pos <= 126)
            return -(float(word()) * inverseScale());
        break;
    case 'f':
        if (size == 4)
            return std::bit_cast<float>(word());
        break;
    default:
        break;
    }
    return decodeInLibrary();
}

[[gnu::always_inline]] inline void SessionAPI::Param::set(const ParamValue& value) const {
    if (limitKind_ == 0) {
        uint8_t* const b = local_;
        const unsigned size = localSize_;
        if (letter_ == 'b' && value.index() == 4 && hasBits_ && bits_.pos < 8 * size) {
            const auto mask = static_cast<uint8_t>(1u << (bits_.pos % 8));
            uint8_t& byte = b[bits_.pos / 8];
            byte = *std::get_if<bool>(&value) ? static_cast<uint8_t>(byte | mask)
                                              : static_cast<uint8_t>(byte & ~mask);
            return;
        }
        uint32_t raw = 0;
        bool fits = false;
        if (letter_ == 'u' && value.index() == 1) {
            raw = *std::get_if<uint32_t>(&value);
            fits = size == 4 || (size == 2 && raw <= 0xFFFFu) || (size == 1 && raw <= 0xFFu);
        } else if (letter_ == 'i' && value.index() == 0) {
            const int32_t v = *std::get_if<int32_t>(&value);
            raw = static_cast<uint32_t>(v);
            fits = size == 4 || (size == 2 && v >= -32768 && v <= 32767) ||
                   (size == 1 && v >= -128 && v <= 127);
        }
        if (fits) {
            for (unsigned i = 0; i < size; ++i)
                b[i] = static_cast<uint8_t>(raw >> (8 * i));
            return;
        }
    }
    setInLibrary(value);
}

} // namespace ORV
