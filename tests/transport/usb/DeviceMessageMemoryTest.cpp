/*
 * Tests the emulator's per-message memory against a small hand-built catalogue of three
 * packed-struct layouts. The starting image must hold every written field inside its limits. Meter
 * messages must read as values that move with the process clock while the stored image stays zero.
 * Fields are read back with the library's decode.
 */
#include "transport/usb/emulation/DeviceMessageMemory.h"

#include "support/Clock.h"

#include <VexaAPI/PackedStructCodec.h>

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace ORV::Emulation {
namespace {

// The select field's limits start at 1, the value of the first entry here.
const PackedStructView::Enum kSelect{"select_e", {{"MIC", 1}, {"HEADPHONE", 2}}};
const PackedStructView::Enum kTrigger{"trigger_e", {{"NULL", 0}, {"RESET", 1}}};

PackedStructView::Field field(std::string_view key, uint16_t offset, uint16_t size,
                              std::string_view type,
                              std::optional<PackedStructView::Limits> limits = std::nullopt,
                              const PackedStructView::Enum* enumeration = nullptr,
                              std::optional<PackedStructView::Bits> bits = std::nullopt) {
    return {key, offset, size, type, bits, std::move(limits), "", enumeration};
}

PackedStructView::Limits range(ParamValue min, ParamValue max, ParamValue step) {
    return {std::move(min), std::move(max), std::move(step)};
}

// Three layouts built once and shared by every test: config (id 0), trigger (id 3) and level (id
// 2); the sixth value matches the image lengths the tests expect, 4 bytes for trigger and 3 for
// level.
const std::array<PackedStructView, 3>& catalogue() {
    static const std::array<PackedStructView, 3> api{{
        {"/config",
         0,
         true,
         true,
         1,
         12,
         true,
         {field("/free", 0, 1, "u"),
          field("/select", 1, 1, "u", range(uint32_t{1}, uint32_t{3}, uint32_t{1}), &kSelect),
          field("/threshold", 2, 2, "i", range(int32_t{-60}, int32_t{-1}, int32_t{1})),
          field("/frequency", 4, 2, "u", range(uint32_t{20}, uint32_t{20000}, uint32_t{1})),
          field("/ratio", 6, 1, "p", range(1.0f, 3.0f, 0.0625f), nullptr,
                PackedStructView::Bits{4, 0}),
          // Outside its message: never written.
          field("/outside", 11, 4, "u", range(uint32_t{5}, uint32_t{9}, uint32_t{1}))}},
        {"/trigger", 3, false, true, 1, 4, true,
         {field("/event", 0, 4, "u", range(uint32_t{1}, uint32_t{1}, uint32_t{1}), &kTrigger)}},
        {"/level",
         2,
         true,
         false,
         1,
         3,
         true,
         {field("/in/0", 0, 1, "n", range(-60.0f, 0.0f, 0.25f), nullptr,
                PackedStructView::Bits{2, 0}),
          field("/in/1", 1, 1, "n", range(-60.0f, 0.0f, 0.25f), nullptr,
                PackedStructView::Bits{2, 0}),
          field("/reduction", 2, 1, "p", range(0.0f, 60.0f, 0.25f), nullptr,
                PackedStructView::Bits{2, 0})}},
    }};
    return api;
}

// Decodes the named field from its offset and size in the image; a key that matches no field
// yields a default-constructed ParamValue.
ParamValue valueOf(const std::vector<uint8_t>& image, const PackedStructView& view,
                   std::string_view key) {
    for (const auto& f : view.fields) {
        if (f.key == key) {
            return decode(f, std::span<const uint8_t>(image).subspan(f.offset, f.size));
        }
    }
    return {};
}

// Threshold starts at its upper limit -1, frequency and ratio at their lower limits; /outside
// spans bytes 11 to 14 of a 12-byte message, so it is skipped and byte 11 stays 0 although its
// minimum is 5.
TEST(DeviceMessageMemory, StartsWithEveryFieldInsideItsLimits) {
    const DeviceMessageMemory memory(catalogue());
    const auto image = memory.image(0);
    const auto& config = catalogue()[0];
    EXPECT_EQ(valueOf(image, config, "/free"), ParamValue(uint32_t{0}));
    EXPECT_EQ(valueOf(image, config, "/select"), ParamValue(uint32_t{1})); // first entry
    EXPECT_EQ(valueOf(image, config, "/threshold"), ParamValue(int32_t{-1}));
    EXPECT_EQ(valueOf(image, config, "/frequency"), ParamValue(uint32_t{20}));
    EXPECT_EQ(valueOf(image, config, "/ratio"), ParamValue(1.0f));
    EXPECT_EQ(image[11], 0); // the field that leaves its message
    // A trigger stays all zero: zero is "nothing to do" there.
    EXPECT_EQ(memory.image(3), std::vector<uint8_t>(4, 0));
}

TEST(DeviceMessageMemory, MetersFollowASignalOverTheProcessClock) {
    auto clock = std::make_shared<Support::ManualClock>();
    // A manual clock makes the time of each read controlled; it is uninstalled again before the
    // direct meterLevel checks.
    Support::installProcessClock(clock);
    const DeviceMessageMemory memory(catalogue());
    const auto& level = catalogue()[2];
    std::set<float> inputs;
    for (int step = 0; step < 8; ++step) {
        // Each read is an optional image computed for the current clock time; eight reads 100 ms
        // apart must give more than four distinct input levels.
        const auto image = memory.read(2, 64);
        ASSERT_TRUE(image);
        const float in = std::get<float>(valueOf(*image, level, "/in/0"));
        const float other = std::get<float>(valueOf(*image, level, "/in/1"));
        const float reduction = std::get<float>(valueOf(*image, level, "/reduction"));
        EXPECT_GE(in, -60.0f);
        EXPECT_LE(in, 0.0f);
        EXPECT_LE(std::abs(in - other), 15.0f) << "the channels of a pair stay close";
        EXPECT_GE(reduction, 0.0f);
        EXPECT_LE(reduction, 15.0f) << "a gain reduction stays in the lower part of its range";
        inputs.insert(in);
        clock->advance(std::chrono::milliseconds(100));
    }
    EXPECT_GT(inputs.size(), 4u) << "the meters stood still";
    // The same moment reads the same, and the stored image is not touched.
    EXPECT_EQ(memory.read(2, 64), memory.read(2, 64));
    EXPECT_EQ(memory.image(2), std::vector<uint8_t>(3, 0));
    Support::installProcessClock(nullptr);

    // Samples 325 moments over 120 seconds for each of six meters, and every level fraction must
    // lie between 0 and 1.
    for (double t = 0.0; t < 120.0; t += 0.37) {
        for (std::size_t meter = 0; meter < 6; ++meter) {
            const double fraction = DeviceMessageMemory::meterLevel(meter, t);
            ASSERT_GE(fraction, 0.0);
            ASSERT_LE(fraction, 1.0);
        }
    }
}

} // namespace
} // namespace ORV::Emulation
