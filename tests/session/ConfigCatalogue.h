/*
 * Declares a two-message test catalogue of PackedStructView records: a 16-byte read/write message
 * polled on tick and a 54-byte read-only one. Each field gives its offset, size, type letter,
 * optional bit layout, limits and enum. config() and version() build the views by value, and
 * catalogue() copies them once into a static array, which is what callers should hold spans to.
 */
#pragma once

// A small catalogue in the shape the generated ones have: a polled, read/write "/config"
// message of one microphone model and its read-only "/version" message.

#include <VexaAPI/VexaAPI.h>

#include <array>

namespace ORV::TestCatalogue {

// One object shared by every copy of the /volume_select field, which points at it.
inline const PackedStructView::Enum volumeSelect{"MIC_SETTINGS_T_volume_select_t",
                                                 {{"MIC", 1}, {"HEADPHONE", 2}, {"MIX", 3}}};

// Message 0: gain is fixed point with 8 fraction bits limited to 0–40 in 0.5 steps, mute is bit 0
// of byte 4, and volume select is a byte limited to the enum's 1–3.
inline PackedStructView config() {
    using F = PackedStructView::Field;
    using B = PackedStructView::Bits;
    using L = PackedStructView::Limits;
    return PackedStructView{
        "/config",
        0,
        true,
        true,
        5,
        16,
        true,
        {
            F{"/input_gain", 0, 2, "q", B{8, 0}, L{0.0f, 40.0f, 0.5f}, "Microphone gain in dB",
              nullptr},
            F{"/input_mute", 4, 1, "b", B{0, 0}, std::nullopt, "Microphone mute", nullptr},
            F{"/volume_select", 12, 1, "u", std::nullopt, L{1u, 3u, 1u}, "Volume knob target",
              &volumeSelect},
        },
    };
}

// Message 10 leaves bytes 1, 4–19, 21–23 and 50–53 unnamed.
inline PackedStructView version() {
    using F = PackedStructView::Field;
    using B = PackedStructView::Bits;
    return PackedStructView{
        "/version",
        10,
        true,
        false,
        5,
        54,
        false,
        {
            F{"/api_version/major", 0, 1, "u", std::nullopt, std::nullopt, "API major", nullptr},
            F{"/vbus_voltage", 2, 2, "q", B{8, 0}, std::nullopt, "USB bus voltage", nullptr},
            F{"/fw/major", 20, 1, "u", std::nullopt, std::nullopt, "Firmware major", nullptr},
            F{"/fw/build", 24, 4, "u", std::nullopt, std::nullopt, "Firmware build", nullptr},
            F{"/fw/commit", 28, 8, "c", std::nullopt, std::nullopt, "Firmware commit", nullptr},
            F{"/serial", 36, 14, "c", std::nullopt, std::nullopt, "Serial number", nullptr},
        },
    };
}

inline const std::array<PackedStructView, 2>& catalogue() {
    // Built on the first call and returned by reference, so spans over it stay valid for the rest
    // of the program.
    static const std::array<PackedStructView, 2> views{config(), version()};
    return views;
}

} // namespace ORV::TestCatalogue
