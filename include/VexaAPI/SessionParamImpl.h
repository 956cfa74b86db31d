#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>
#include <VexaAPI/SessionAPI.h>
#include <VexaAPI/SessionAPIImpl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ORV {

// One field of one session message: the spans cover the field's bytes inside the
// message's buffers (empty where the buffer does not exist). The parameter does not own
// the session and must not outlive it.
class VEXAAPI_EXPORT SessionAPI::Param::Impl {
public:
    Impl(std::string key, SessionAPI::Impl::ViewDataPair* message,
         const PackedStructView::Field* field);

    ParamValue get() const;
    // Stages the value in `local`.
    void set(ParamValue value) const;
    bool set_check(ParamValue value) const;
    // Writes straight into the device image (and its base): the value reads back at
    // once, reports no change and is sent nowhere. For simulated device memories.
    void set_direct(ParamValue value) const;
    // The common writer: type check, explicit limits (a float is rounded to the step),
    // then the encoding. Nothing happens for an empty target. Every check runs before
    // the first byte of `target` changes.
    void set(ParamValue value, std::span<uint8_t> target) const;
    bool has_changed() const;
    std::optional<SessionAPI::Param::Limits> limits() const;

    std::string key;
    SessionAPI::Impl::ViewDataPair* message;
    const PackedStructView::Field* field;
    std::span<uint8_t> baseBytes;
    std::span<uint8_t> deviceBytes;
    std::span<uint8_t> localBytes;

    // What value access needs of the field, taken from it when the parameter is made, so
    // that reading or writing a value looks at this object and the bytes alone.
    struct Access {
        using Number = SessionAPI::Param::Number;
        enum LimitKind : uint8_t { NoLimits, Signed, Unsigned, Float, Mixed };

        char letter = '\0';
        // The ParamValue alternative the letter takes, -1 for letters that take any.
        int8_t required = -1;
        bool hasBits = false;
        PackedStructView::Bits bits;
        // Explicit limits whose bounds (and, for floats, step) hold one alternative are
        // copied here; other explicit limits are Mixed and read from the field.
        LimitKind limitKind = NoLimits;
        Number min{}, max{}, step{};
    };
    Access access;
};

} // namespace ORV
