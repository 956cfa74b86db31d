#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>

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
        // or an explicit write.
        ParamValue get() const;
        // Checks the value against the field's type and limits (a float is rounded to the
        // step) and stages it for the next tick. Nothing happens on a read-only message.
        void set(ParamValue value) const;
        // Whether set would accept the value; stages nothing and never raises.
        bool set_check(ParamValue value) const;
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
        void takeAccess() noexcept;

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
        bool hasBits_ = false;
        bool limited_ = false; // explicit limits, checked through the state
        PackedStructView::Bits bits_;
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

} // namespace ORV
