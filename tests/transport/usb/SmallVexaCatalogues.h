/*
 * Builds two small message catalogues, one per generation of the family, and a device profile to
 * go with each, for emulated devices in tests. F fills one field descriptor. Each catalogue is a
 * function-local static array, built once on first call and returned by reference. The profile
 * functions assign that catalogue into a new profile and return it by value, so a caller may
 * change fields such as locationId before making a device.
 */
#pragma once

// Small catalogues in the two layouts of the family, for emulated devices in tests that
// must not depend on the generated catalogues.

#include "transport/usb/emulation/VexaDeviceProfile.h"

#include <VexaAPI/PackedStructView.h>

#include <array>
#include <optional>
#include <string_view>

namespace ORV::Emulation::Testing {

// The bit position is optional so that only the single-bit flag fields name one; every other field
// leaves it empty.
inline PackedStructView::Field F(std::string_view key, uint16_t offset, uint16_t size,
                                 std::string_view type,
                                 std::optional<PackedStructView::Bits> bits = std::nullopt) {
    PackedStructView::Field f;
    f.key = key;
    f.offset = offset;
    f.size = size;
    f.type = type;
    f.bits = bits;
    return f;
}

// Second-generation layout: "/version" (0) as the family defines it, a read/write
// "/routing" (1), a write-only "/trigger" (3) and a read-only "/status" (6).
inline const std::array<PackedStructView, 4>& secondGenerationCatalogue() {
    // The third and fourth values follow the read and write access noted above. The sixth is the
    // message length in bytes that the tests transfer: 17 for /status and 6 for /routing.
    static const std::array<PackedStructView, 4> api{{
        {"/status",
         6,
         true,
         false,
         2,
         17,
         true,
         {F("/xlr1_connected", 0, 1, "b", PackedStructView::Bits{0, 0}),
          F("/sample_rate_hz", 8, 4, "u")}},
        {"/routing", 1, true, true, 2, 6, true, {F("/mixer/mode", 0, 1, "u")}},
        {"/trigger", 3, false, true, 2, 12, true, {F("/event", 0, 4, "u")}},
        {"/version",
         0,
         true,
         false,
         2,
         117,
         false,
         {F("/api/major", 0, 1, "u"), F("/api/minor", 1, 1, "u"), F("/hw/major", 2, 1, "u"),
          F("/hw/minor", 3, 1, "u"), F("/hw/patch", 4, 1, "u"), F("/fw/major", 5, 1, "u"),
          F("/fw/minor", 6, 1, "u"), F("/fw/patch", 7, 1, "u"), F("/fw/build", 8, 4, "u"),
          F("/fw/commit", 12, 8, "c"), F("/serial", 35, 18, "c"), F("/note", 53, 64, "c")}},
    }};
    return api;
}

// First-generation layout: "/config" (0), "/status" (1), "/version" (10).
inline const std::array<PackedStructView, 3>& firstGenerationCatalogue() {
    static const std::array<PackedStructView, 3> api{{
        {"/config",
         0,
         true,
         true,
         5,
         16,
         true,
         {F("/input_mute", 4, 1, "b", PackedStructView::Bits{0, 0})}},
        {"/status", 1, true, false, 5, 8, true, {F("/touch_signal", 4, 4, "u")}},
        {"/version",
         10,
         true,
         false,
         5,
         54,
         false,
         {F("/api_version/major", 0, 1, "u"), F("/api_version/minor", 1, 1, "u"),
          F("/fw/major", 20, 1, "u"), F("/fw/minor", 21, 1, "u"), F("/fw/patch", 22, 1, "u"),
          F("/serial", 36, 14, "c")}},
    }};
    return api;
}

// A second-generation device at high speed with UAC2 audio. The emulated device reports its
// firmwareVersion 1.4.7 as its release, not bcdDevice, so udev shows 147 at the end of PRODUCT.
inline VexaDeviceProfile secondGenerationProfile() {
    VexaDeviceProfile p;
    p.model = "TestSecond";
    p.generation = VexaGeneration::Second;
    p.vendorId = 0x35F1;
    p.productId = 0x0201;
    p.dfuProductId = 0x0202;
    p.bcdDevice = 0x0123;
    p.product = "Test Second";
    p.serial = "SG0000000001";
    p.audioClass = AudioClass::Uac2;
    p.speed = UsbSpeed::High;
    p.vendorSubclass = 0x00;
    p.catalogue = secondGenerationCatalogue();
    p.apiVersion = {2, 3};
    p.firmwareVersion = {1, 4, 7};
    p.locationId = 0x01200000;
    return p;
}

// The audio class is a parameter because the UAC1 and UAC2 variants are driven with different
// message framings. Both variants keep the same vendor and product id, so tests must unplug one
// before opening the other.
inline VexaDeviceProfile firstGenerationProfile(AudioClass audioClass) {
    VexaDeviceProfile p;
    p.model = "TestFirst";
    p.generation = VexaGeneration::First;
    p.vendorId = 0x35F2;
    p.productId = 0x0501;
    p.dfuProductId = 0x0502;
    p.bcdDevice = 0x0210;
    p.product = "Test First";
    p.serial = "FG01";
    p.audioClass = audioClass;
    p.speed = UsbSpeed::Full;
    p.vendorSubclass = 0xF1;
    p.catalogue = firstGenerationCatalogue();
    p.apiVersion = {5, 4};
    p.firmwareVersion = {3, 2, 1};
    p.dfuAttributes = 0x0B;
    p.dfuTransferSize = 1024;
    p.locationId = 0x02130000;
    return p;
}

} // namespace ORV::Emulation::Testing
