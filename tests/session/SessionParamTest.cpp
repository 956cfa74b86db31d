/*
 * Exercises parameter handles of sessions built over the test catalogue and over hand-made views.
 * set rounds to the step and stages bytes in the message's local buffer, while get reads the
 * device image, which only a tick or set_direct updates. A failed set leaves local untouched,
 * set_check tests a value without staging, and has_changed follows the last poll. The file also
 * covers key errors, prefix listing, enum entries, limits derived from each encoding letter, and
 * handles that share or keep their session.
 */
#include <VexaAPI/VexaAPI.h>

#include "session/ConfigCatalogue.h"
#include "session/FakeDeviceBackend.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <stdexcept>

using namespace ORV;
using Bytes = std::vector<uint8_t>;

namespace {

// Returns the message of an exception of type E; other exception types propagate, and no exception
// records a failure and returns empty.
template <typename E, typename Fn> std::string errorOf(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception of the expected type";
    return {};
}

// Pairs a fake device and a session over the same catalogue at version 5.4; nothing is polled
// until a test calls init_tick.
class ConfigSession : public ::testing::Test {
protected:
    ConfigSession()
        : dev(TestCatalogue::catalogue()),
          session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{5, 4},
                                                     TestCatalogue::catalogue())) {}

    // local is the staging buffer set writes and a tick sends; device is the image get decodes.
    Bytes& local() { return *session.impl().lookupMsg("/config")->state.local; }
    Bytes& device() { return *session.impl().lookupMsg("/config")->state.device; }

    Fakes::FakeDevice dev;
    SessionAPI session;
};

TEST_F(ConfigSession, SetRoundsToTheStepAndStagesInLocal) {
    // Byte 1 holds the whole dB and byte 0 uses 0x80 for the half step, so 0x00 0x0A is 10.0.
    dev.slot(0).bytes[0] = 0x00;
    dev.slot(0).bytes[1] = 0x0A; // 10.0 dB
    session.impl().init_tick(*dev.device);
    const auto gain = session.getParam("/config/input_gain");
    // 12.3 rounds to the 0.5 step, so 12.5 is staged as 0x80 0x0C.
    gain.set(12.3f);
    EXPECT_EQ(local()[0], 0x80);
    EXPECT_EQ(local()[1], 0x0C);
    EXPECT_EQ(gain.get(), ParamValue(10.0f)) << "get shows the device image until the next poll";
    // The tick sends local to the device and reads it back, so get now shows the staged value.
    session.impl().tick(*dev.device);
    EXPECT_EQ(gain.get(), ParamValue(12.5f));
    EXPECT_EQ(dev.slot(0).bytes[1], 0x0C);

    gain.set(0.3f);
    EXPECT_EQ(local()[0], 0x80) << "0.3 rounds up to 0.5";
    EXPECT_EQ(local()[1], 0x00);
    gain.set(0.2f);
    EXPECT_EQ(local()[0], 0x00) << "0.2 rounds down to 0.0";
    // Staging 0.2 changed only local, so a fresh handle still reads the polled 12.5.
    EXPECT_EQ(session.getParam("/config/input_gain").get(), ParamValue(12.5f));
}

// Local is preset so the last comparison proves no failed set touched a byte.
TEST_F(ConfigSession, SetErrorsLeaveLocalAsItWas) {
    local()[0] = 0x80;
    local()[1] = 0x0C;
    local()[12] = 2;
    const Bytes before = local();
    const auto gain = session.getParam("/config/input_gain");
    const auto volume = session.getParam("/config/volume_select");
    const auto mute = session.getParam("/config/input_mute");

    // Each failure's exact exception type and message are pinned; range errors name the key and
    // the field's [min,max].
    EXPECT_EQ(errorOf<std::range_error>([&] { gain.set(41.0f); }),
              "Key: /config/input_gain range [0,40] overflow");
    EXPECT_EQ(errorOf<std::range_error>([&] { gain.set(-0.5f); }),
              "Key: /config/input_gain range [0,40] overflow");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { volume.set(int32_t{1}); }),
              "Variant type mismatch. Expected unt32_t.");
    EXPECT_EQ(errorOf<std::range_error>([&] { volume.set(4u); }),
              "Key: /config/volume_select range [1,3] overflow");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { gain.set(1u); }),
              "Variant type mismatch. Expected float.");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { mute.set(1u); }),
              "Variant type mismatch. Expected bool.");
    EXPECT_EQ(local(), before);

    // Valid values still stage after the failures: volume_select at byte 12, input_mute at byte 4.
    volume.set(3u);
    EXPECT_EQ(local()[12], 3);
    mute.set(true);
    EXPECT_EQ(local()[4], 1);
}

// set_check runs set's type and range checks but returns false instead of throwing. It is also
// false for a field that cannot be written.
TEST_F(ConfigSession, SetCheckTestsWithoutStaging) {
    const Bytes before = local();
    const auto gain = session.getParam("/config/input_gain");
    EXPECT_FALSE(gain.set_check(41.0f));
    EXPECT_TRUE(gain.set_check(20.0f));
    EXPECT_FALSE(gain.set_check(int32_t{20}));
    EXPECT_FALSE(session.getParam("/config/volume_select").set_check(0u));
    EXPECT_TRUE(session.getParam("/config/volume_select").set_check(1u));
    EXPECT_EQ(local(), before);
    EXPECT_FALSE(session.getParam("/version/fw/build").set_check(1u)) << "not writable";
}

// The value reads 0u because nothing has been polled.
TEST_F(ConfigSession, ReadOnlyMessagesIgnoreSet) {
    const auto build = session.getParam("/version/fw/build");
    EXPECT_NO_THROW(build.set(int32_t{-1})) << "no buffer, so no checks either";
    EXPECT_EQ(build.get(), ParamValue(0u));
    EXPECT_FALSE(build.isWritable());
    EXPECT_TRUE(build.isReadable());
    EXPECT_FALSE(build.isTick());
}

// set_direct encodes straight into the device image, NUL-padding the serial to 14 bytes. It leaves
// has_changed false and local untouched, but still applies range checks.
TEST_F(ConfigSession, SetDirectChangesTheDeviceImageWithoutReportingAChange) {
    const auto serial = session.getParam("/version/serial");
    serial.impl().set_direct(std::string("DUM_DEL_v2.3"));
    EXPECT_EQ(serial.get(), ParamValue(std::string("DUM_DEL_v2.3\0\0", 14)));
    EXPECT_FALSE(serial.has_changed());

    const auto gain = session.getParam("/config/input_gain");
    const Bytes before = local();
    gain.impl().set_direct(2.0f);
    EXPECT_EQ(gain.get(), ParamValue(2.0f));
    EXPECT_FALSE(gain.has_changed());
    EXPECT_EQ(local(), before) << "nothing is staged for sending";
    EXPECT_THROW(gain.impl().set_direct(99.0f), std::range_error);
}

// has_changed compares the last two reads. A flipped neighbour bit in byte 4 leaves mute
// unchanged, and a second tick with nothing new clears gain's flag.
TEST_F(ConfigSession, HasChangedFollowsTheLastRead) {
    session.impl().init_tick(*dev.device);
    const auto gain = session.getParam("/config/input_gain");
    const auto mute = session.getParam("/config/input_mute");
    dev.slot(0).bytes[1] = 0x05;
    dev.slot(0).bytes[4] = 0x02; // a bit beside the mute bit
    session.impl().tick(*dev.device);
    EXPECT_TRUE(gain.has_changed());
    EXPECT_FALSE(mute.has_changed()) << "only the field's own bit counts";
    session.impl().tick(*dev.device);
    EXPECT_FALSE(gain.has_changed());
}

// A known message without the field gives out_of_range 'Key not found', even for the bare message
// key or one segment too many. An unknown message gives runtime_error 'Message not found'.
TEST_F(ConfigSession, KeyErrors) {
    EXPECT_EQ(errorOf<std::out_of_range>([&] { session.getParam("/config"); }), "Key not found");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { session.getParam("/config/input"); }),
              "Key not found");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { session.getParam("/config/input_gain/x"); }),
              "Key not found");
    for (const char* key : {"config/input_gain", "", "/nope/input_gain", "/conf"})
        EXPECT_EQ(errorOf<std::runtime_error>([&] { session.getParam(key); }), "Message not found")
            << key;
}

// Prefixes match as plain strings in catalogue order, so '/config/in' finds two keys, and both ''
// and '/' find all nine.
TEST_F(ConfigSession, KeysAndParamsByPrefix) {
    using V = std::vector<std::string>;
    EXPECT_EQ(session.getKeys("/config"),
              (V{"/config/input_gain", "/config/input_mute", "/config/volume_select"}));
    EXPECT_EQ(session.getKeys("/config/in"), (V{"/config/input_gain", "/config/input_mute"}));
    EXPECT_EQ(session.getKeys("/version/fw/"),
              (V{"/version/fw/major", "/version/fw/build", "/version/fw/commit"}));
    EXPECT_EQ(session.getKeys("").size(), 9u);
    EXPECT_EQ(session.getKeys("/").size(), 9u);
    EXPECT_TRUE(session.getKeys("/x").empty());

    const auto params = session.getParams("/config/in");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[1].key(), "/config/input_mute");
    // The predicate form filters every parameter, and an empty std::function selects all nine.
    const auto enums =
        session.impl().getParams([](const SessionAPI::Param& p) { return p.isEnum(); });
    ASSERT_EQ(enums.size(), 1u);
    EXPECT_EQ(enums[0].key(), "/config/volume_select");
    EXPECT_EQ(session.impl().getParams(std::function<bool(const SessionAPI::Param&)>{}).size(), 9u);
    EXPECT_EQ(session.getVersion(), (OrvaneDeviceVersionPair{5, 4}));
}

// getEnum lists entries only for enum fields; description returns the stored text with its
// trailing newline.
TEST_F(ConfigSession, EnumerationAndDescription) {
    const auto volume = session.getParam("/config/volume_select");
    ASSERT_TRUE(volume.isEnum());
    const auto entries = volume.getEnum();
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[1].name, "HEADPHONE");
    EXPECT_EQ((*entries)[1].value, 2u);
    EXPECT_FALSE(session.getParam("/config/input_gain").getEnum().has_value());
    EXPECT_EQ(session.getParam("/config/input_gain").description(), "Microphone gain in dB\n");
}

// One view holds a field per encoding letter with no explicit limits. g takes its bit width from
// the second Bits value (B{0,31} gives 0..2^31-1), and i and u span their byte width. For q, p and
// n, the first Bits value sets the step: q2 with 8 gives 1/256 = 0.00390625 and min -128.
TEST(ParamLimits, ExplicitOrNaturalRangeOfTheEncoding) {
    using F = PackedStructView::Field;
    using B = PackedStructView::Bits;
    using L = PackedStructView::Limits;
    const std::array<PackedStructView, 1> views{
        PackedStructView{"/m",
                         1,
                         true,
                         true,
                         1,
                         16,
                         false,
                         {
                             F{"/g2", 0, 1, "g", B{2, 2}, {}, "", nullptr},
                             F{"/g31", 0, 4, "g", B{0, 31}, {}, "", nullptr},
                             F{"/i1", 0, 1, "i", {}, {}, "", nullptr},
                             F{"/i2", 0, 2, "i", {}, {}, "", nullptr},
                             F{"/i4", 0, 4, "i", {}, {}, "", nullptr},
                             F{"/u1", 0, 1, "u", {}, {}, "", nullptr},
                             F{"/u2", 0, 2, "u", {}, {}, "", nullptr},
                             F{"/u4", 0, 4, "u", {}, {}, "", nullptr},
                             F{"/q2", 0, 2, "q", B{8, 0}, {}, "", nullptr},
                             F{"/p1", 0, 1, "p", B{4, 0}, {}, "", nullptr},
                             F{"/n4", 0, 4, "n", B{0, 0}, {}, "", nullptr},
                             F{"/q40", 0, 4, "q", B{40, 0}, {}, "", nullptr},
                             F{"/x", 0, 4, "u", {}, L{2u, 9u, 1u}, "", nullptr},
                             F{"/f", 0, 4, "f", {}, {}, "", nullptr},
                             F{"/c", 0, 4, "c", {}, {}, "", nullptr},
                             F{"/b", 0, 1, "b", B{0, 0}, {}, "", nullptr},
                             F{"/u3", 0, 3, "u", {}, {}, "", nullptr},
                             F{"/gnobits", 0, 1, "g", {}, {}, "", nullptr},
                         }}};
    SessionAPI::Impl session({1, 0}, views);
    struct Case {
        const char* key;
        ParamValue min, max, step;
    };
    const std::vector<Case> cases{
        {"/m/g2", 0u, 3u, 1u},
        {"/m/g31", 0u, 2147483647u, 1u},
        {"/m/i1", int32_t{-128}, int32_t{127}, int32_t{1}},
        {"/m/i2", int32_t{-32768}, int32_t{32767}, int32_t{1}},
        {"/m/i4", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
         int32_t{1}},
        {"/m/u1", 0u, 255u, 1u},
        {"/m/u2", 0u, 65535u, 1u},
        {"/m/u4", 0u, 4294967295u, 1u},
        {"/m/q2", -128.0f, 127.0f, 0.00390625f},
        {"/m/p1", -8.0f, 7.0f, 0.0625f},
        {"/m/n4", -2147483648.0f, 2147483647.0f, 1.0f},
        {"/m/q40", -1.0f, 0.0f, 1.0f / 1099511627776.0f},
        {"/m/x", 2u, 9u, 1u},
    };
    for (const auto& c : cases) {
        const auto limits = session.getParam(c.key).limits();
        ASSERT_TRUE(limits.has_value()) << c.key;
        EXPECT_EQ(limits->min, c.min) << c.key;
        EXPECT_EQ(limits->max, c.max) << c.key;
        EXPECT_EQ(limits->step, c.step) << c.key;
    }
    // Floats, strings, bools and a three-byte u report no limits.
    for (const char* key : {"/m/f", "/m/c", "/m/b", "/m/u3"})
        EXPECT_FALSE(session.getParam(key).limits().has_value()) << key;
    // A g field without Bits throws from limits.
    EXPECT_THROW(session.getParam("/m/gnobits").limits(), std::bad_optional_access);
}

// Checks set per encoding letter on a message with a local buffer, plus a write-only message.
TEST(ParamSet, TypeChecksRangesAndStepsByLetter) {
    using F = PackedStructView::Field;
    using B = PackedStructView::Bits;
    using L = PackedStructView::Limits;
    const std::array<PackedStructView, 2> views{
        PackedStructView{
            "/m",
            1,
            true,
            true,
            1,
            16,
            false,
            {
                F{"/c", 0, 4, "c", {}, L{0u, 1u, 1u}, "", nullptr},
                F{"/i", 4, 2, "i", {}, L{int32_t{-5}, int32_t{5}, int32_t{2}}, "", nullptr},
                F{"/wrong", 6, 1, "u", {}, L{int32_t{0}, int32_t{5}, int32_t{1}}, "", nullptr},
                F{"/u1", 7, 1, "u", {}, {}, "", nullptr},
                F{"/f", 8, 4, "f", {}, L{-1.0f, 1.0f, 0.0f}, "", nullptr},
                F{"/g", 12, 1, "g", B{0, 2}, {}, "", nullptr},
                F{"/z", 13, 1, "z", {}, {}, "", nullptr},
                F{"/fstep", 8, 4, "f", {}, L{-1.0f, 1.0f, 0.25f}, "", nullptr},
            }},
        PackedStructView{
            "/w", 2, false, true, 1, 2, true, {F{"/v", 0, 2, "u", {}, {}, "", nullptr}}},
    };
    SessionAPI::Impl session({1, 0}, views);
    auto& local = *session.lookupMsg("/m")->state.local;
    auto p = [&](const char* key) { return session.getParam(key); };

    p("/m/c").set(std::string("ab"));
    EXPECT_EQ(local[0], 'a') << "strings skip the range check";
    p("/m/i").set(int32_t{3});
    EXPECT_EQ(local[4], 3) << "integers are not rounded to the step";
    EXPECT_EQ(errorOf<std::range_error>([&] { p("/m/i").set(int32_t{-6}); }),
              "Key: /m/i range [-5,5] overflow");
    // Limits held as a different alternative than the field's type surface as bad_variant_access,
    // not a range error.
    EXPECT_THROW(p("/m/wrong").set(1u), std::bad_variant_access);
    // With no limits, u is checked only against its byte width, and 300 does not fit one byte.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { p("/m/u1").set(300u); }), "Overflow error");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { p("/m/c").set(1.0f); }),
              "Variant type mismatch. Expected std::string.");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { p("/m/i").set(1u); }),
              "Variant type mismatch. Expected int32_t.");
    // Two bits allow 0..3, so 4 is out of range.
    EXPECT_EQ(errorOf<std::range_error>([&] { p("/m/g").set(4u); }), "Key: /m/g range overflow");
    p("/m/f").set(0.3f);
    EXPECT_EQ(p("/m/f").get(), ParamValue(0.0f)) << "get reads the device image";
    // Copying local over the device image lets get show what set staged, without a tick.
    session.lookupMsg("/m")->state.device = local;
    EXPECT_EQ(p("/m/f").get(), ParamValue(0.3f)) << "a zero step does not round";
    // /m/fstep shares bytes 8..11 with /m/f: -0.375 is 1.5 steps of 0.25, so it becomes 2 steps,
    // -0.5, read back through /m/f.
    p("/m/fstep").set(-0.375f);
    session.lookupMsg("/m")->state.device = local;
    EXPECT_EQ(p("/m/f").get(), ParamValue(-0.5f)) << "halves round away from zero";
    EXPECT_NO_THROW(p("/m/z").set(std::string("anything"))) << "unknown letters check nothing";

    // A write-only message reads as zero even with a staged value.
    p("/w/v").set(7u);
    EXPECT_EQ(p("/w/v").get(), ParamValue(0u));
    EXPECT_FALSE(p("/w/v").has_changed());
    EXPECT_TRUE(p("/w/v").set_check(7u));
}

// Copies of a SessionAPI share one session, so set_direct through one shows in the other. A handle
// made from nullptr throws runtime_error on use.
TEST(SessionHandle, CopiesShareOneSessionAndEmptyHandlesFailCleanly) {
    SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{5, 4},
                                                          TestCatalogue::catalogue()));
    const SessionAPI copy = session;
    session.getParam("/version/serial").impl().set_direct(std::string("S1"));
    EXPECT_EQ(copy.getParam("/version/serial").get(),
              ParamValue(std::string("S1") + std::string(12, '\0')));

    const SessionAPI empty(nullptr);
    EXPECT_THROW(empty.getParam("/config/input_gain"), std::runtime_error);
    EXPECT_THROW(empty.getKeys(""), std::runtime_error);
}

// Each Param holds its session, so the params stay usable after the last SessionAPI handle is
// gone.
TEST(SessionHandle, ParametersKeepTheirSessionAlive) {
    std::vector<SessionAPI::Param> params;
    {
        SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{5, 4},
                                                              TestCatalogue::catalogue()));
        params = session.getParams("/config");
    } // the last handle goes; a device's close() does the same to its handle
    ASSERT_EQ(params.size(), 3u);
    params[1].impl().set_direct(true);
    EXPECT_EQ(params[1].get(), ParamValue(true));
    // Staging a set on the session that outlived its handles must also work.
    params[0].set(20.0f);
}

} // namespace
