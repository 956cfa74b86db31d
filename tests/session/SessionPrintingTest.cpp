/*
 * Tests the text that session parameters print as: printParams at three detail levels, and stream
 * operators for a single Param, a span of Params, a whole SessionAPI and pairs of a level with any
 * of these. ConfigPrinting builds a session over TestCatalogue and fixes two values, so the
 * expected strings can be compared whole. PaddingEdgeCases and EveryLetter build their own
 * PackedStructView tables to reach column padding, default ranges for each type letter, access
 * flags and the enumeration block. Values are placed with impl().set_direct before printing, and
 * no device takes part anywhere.
 */
#include <VexaAPI/VexaAPI.h>

#include "session/ConfigCatalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <iomanip>
#include <sstream>

using namespace ORV;

namespace {

// The /config message holding 12.5 dB, unmuted, volume knob on HEADPHONE.
class ConfigPrinting : public ::testing::Test {
protected:
    // Builds the session for version pair {5, 4} over the shared test catalogue. Gain and the
    // volume target get values that are not zero, so both a float field and an enumerated field
    // show real text. input_mute keeps its initial false.
    ConfigPrinting()
        : session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{5, 4},
                                                     TestCatalogue::catalogue())) {
        // 12.5 lies inside the [0.0, 40.0] range with step 0.5 that the Details listing prints for
        // this field.
        session.getParam("/config/input_gain").impl().set_direct(12.5f);
        // 2 is the HEADPHONE entry of the volume_select enumeration, so every listing shows "2u
        // (HEADPHONE)".
        session.getParam("/config/volume_select").impl().set_direct(2u);
    }

    // Collects every Param under the prefix and prints them at the given level into a string, so
    // that a test can compare the whole output at once. The default prefix "/config" yields the
    // three config fields.
    std::string print(PrintDetailLevel level, std::string_view prefix = "/config") {
        std::ostringstream os;
        const auto params = session.getParams(prefix);
        printParams(os, level, params);
        return os.str();
    }

    SessionAPI session;
};

// At Details the keys are padded to the longest key and the values are right-aligned in one shared
// column, followed by the access flag, the type column with its range, and the description. An
// enumerated field adds ", ENUM: name" to its description, and after two blank lines a block lists
// each enumeration's entries.
TEST_F(ConfigPrinting, DetailsTableAndEnumerationBlock) {
    EXPECT_EQ(print(PrintDetailLevel::Details),
              "/config/input_gain    :           12.5f (rw) | float [ 0.0f, 40.0f, 0.5f ] | "
              "Microphone gain in dB\n"
              "/config/input_mute    :           false (rw) |  bool | Microphone mute\n"
              "/config/volume_select :  2u (HEADPHONE) (rw) |  uint [ 1u, 3u, 1u ] | Volume knob "
              "target, ENUM: MIC_SETTINGS_T_volume_select_t\n"
              "\n\n"
              "ENUM: MIC_SETTINGS_T_volume_select_t:\n"
              ": 1 (MIC), 2 (HEADPHONE), 3 (MIX), \n");
}

// Values prints only keys and values, with no range, flag or enumeration block. An enumerated
// value still carries its entry name.
TEST_F(ConfigPrinting, ValuesAndDescriptions) {
    EXPECT_EQ(print(PrintDetailLevel::Values), "/config/input_gain    : 12.5f\n"
                                               "/config/input_mute    : false\n"
                                               "/config/volume_select : 2u (HEADPHONE)\n");
    // A level value with no name of its own prints exactly as Values does.
    EXPECT_EQ(print(static_cast<PrintDetailLevel>(7)), print(PrintDetailLevel::Values));
    // Descriptions prints one description per line, without keys and without the ENUM suffix that
    // Details adds.
    EXPECT_EQ(print(PrintDetailLevel::Descriptions),
              "Microphone gain in dB\nMicrophone mute\nVolume knob target\n");
}

// The /version message is read-only, so each row shows (r-). Ranges come from each field's type
// and size, rows keep catalogue order rather than sorting, and the prefix may end in a slash. The
// commit string is stored with two trailing NUL bytes, yet it prints as "ab", and the empty serial
// prints as an empty value.
TEST_F(ConfigPrinting, DetailsOfReadOnlyMessageShowsDefaultRangesAndStrings) {
    session.getParam("/version/fw/commit").impl().set_direct(std::string("ab\0\0", 4));
    session.getParam("/version/vbus_voltage").impl().set_direct(5.0f);
    std::ostringstream os;
    // The pair of a level and a span of const Params prints the same way printParams does at that
    // level.
    os << std::pair<PrintDetailLevel, const std::span<const SessionAPI::Param>>(
        PrintDetailLevel::Details, session.getParams("/version/"));
    EXPECT_EQ(os.str(),
              "/version/api_version/major :    0u (r-) |  uint [ 0u, 255u, 1u ] | API major\n"
              "/version/vbus_voltage      :  5.0f (r-) | float [ -128.0f, 127.0f, 0.004f ] | "
              "USB bus voltage\n"
              "/version/fw/major          :    0u (r-) |  uint [ 0u, 255u, 1u ] | Firmware major\n"
              "/version/fw/build          :    0u (r-) |  uint [ 0u, 4294967295u, 1u ] | "
              "Firmware build\n"
              "/version/fw/commit         :    ab (r-) |   str | Firmware commit\n"
              "/version/serial            :       (r-) |   str | Serial number\n");
}

// A lone Param prints as key, colon, value, with no padding and no trailing newline. The
// level/Param pair instead ends its line and puts a space before the colon.
TEST_F(ConfigPrinting, SingleParameterForms) {
    std::ostringstream one;
    one << session.getParam("/config/volume_select");
    EXPECT_EQ(one.str(), "/config/volume_select: 2u (HEADPHONE)");

    std::ostringstream pair;
    pair << std::pair<PrintDetailLevel, const SessionAPI::Param>(
        PrintDetailLevel::Values, session.getParam("/config/input_gain"));
    EXPECT_EQ(pair.str(), "/config/input_gain : 12.5f\n");
}

// Streaming a whole session equals printParams at Details over the "/" prefix. The checks on the
// stream state show that the Details listing leaves right adjustment, a space fill and boolalpha
// set on the stream. The Values listing leaves left adjustment.
TEST_F(ConfigPrinting, WholeSessionAndStreamState) {
    std::ostringstream details;
    details << session;
    std::ostringstream expected;
    const auto all = session.getParams("/");
    printParams(expected, PrintDetailLevel::Details, all);
    EXPECT_EQ(details.str(), expected.str());
    EXPECT_NE(details.str().find("ENUM: MIC_SETTINGS_T_volume_select_t:\n"), std::string::npos);
    EXPECT_EQ(details.fill(), ' ');
    EXPECT_EQ(details.flags() & std::ios::adjustfield, std::ios::right);
    EXPECT_TRUE(details.flags() & std::ios::boolalpha);

    std::ostringstream values;
    values << std::pair<PrintDetailLevel, const SessionAPI&>(PrintDetailLevel::Values, session);
    EXPECT_EQ(values.flags() & std::ios::adjustfield, std::ios::left);
    // A span of mutable Params prints at the Values level.
    std::vector<SessionAPI::Param> mutableParams = session.getParams("/config");
    std::ostringstream spanned;
    spanned << std::span<SessionAPI::Param>(mutableParams);
    EXPECT_EQ(spanned.str(), print(PrintDetailLevel::Values));
}

TEST_F(ConfigPrinting, FormattingLeftOnTheStreamDoesNotChangeTheText) {
    // A host may have left its stream in hex with a fill character; the listing still shows
    // decimal numbers and space padding.
    const std::string plain = print(PrintDetailLevel::Details, "/");
    std::ostringstream os;
    // These manipulators stay set on the stream. The listing still has to come out identical to
    // the plain run above.
    os << std::hex << std::showbase << std::uppercase << std::setfill('*') << std::internal;
    const auto params = session.getParams("/");
    printParams(os, PrintDetailLevel::Details, params);
    EXPECT_EQ(os.str(), plain);

    std::ostringstream e;
    // Enumeration entries still print in decimal with no base prefix, even on a stream set to hex.
    e << std::hex << std::showbase << TestCatalogue::volumeSelect;
    EXPECT_EQ(e.str(), "1 (MIC), 2 (HEADPHONE), 3 (MIX), ");
}

// The expected text shows that byte 12 of the /config device buffer holds volume_select. Setting
// it to 9, which no enumeration entry has, prints "!INVALID!" in place of an entry name.
TEST_F(ConfigPrinting, ValueOutsideItsEnumerationIsInvalid) {
    session.impl().lookupMsg("/config")->state.device->at(12) = 9;
    std::ostringstream os;
    os << session.getParam("/config/volume_select");
    EXPECT_EQ(os.str(), "/config/volume_select: 9u (!INVALID!)");
}

// Three tiny messages test the edge cases. "/a" and "/abc" share one enumeration, and the block
// lists it only once. "/a" has an empty field name and an empty description, so its key is the
// message key alone. "/abc" has no limits, and its one-byte size yields the range [0, 255]. "/s/t"
// is a character field in the one message that is both readable and writable.
TEST(Printing, PaddingEdgeCases) {
    using F = PackedStructView::Field;
    using L = PackedStructView::Limits;
    // The Field entries keep a pointer to this enumeration, so it has to outlive both views and
    // the session.
    static const PackedStructView::Enum shared{"shared_e", {{"ON", 1}}};
    const std::array<PackedStructView, 3> views{
        PackedStructView{
            "/a",
            1,
            true,
            false,
            1,
            1,
            false,
            {F{"", 0, 1, "b", PackedStructView::Bits{0, 0}, L{0u, 1u, 1u}, "", &shared}}},
        PackedStructView{
            "/abc", 2, true, false, 1, 1, false, {F{"", 0, 1, "u", {}, {}, "second", &shared}}},
        PackedStructView{"/s",
                         3,
                         true,
                         true,
                         1,
                         3,
                         false,
                         {F{"/t", 0, 3, "c", {}, L{0u, 1u, 1u}, "text", nullptr}}},
    };
    // The session is built straight from the local views array.
    SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{1, 0}, views));
    session.getParam("/a").impl().set_direct(true);
    session.getParam("/abc").impl().set_direct(1u);
    session.getParam("/s/t").impl().set_direct(std::string("hi"));

    std::ostringstream values;
    values << std::pair<PrintDetailLevel, const SessionAPI&>(PrintDetailLevel::Values, session);
    EXPECT_EQ(values.str(), "/a   : true (ON)\n"
                            "/abc : 1u (ON)\n"
                            "/s/t : hi\n");

    std::ostringstream details;
    details << session;
    // Even the empty description gets ", ENUM: shared_e" at Details. A bool field that has an
    // enumeration shows its entry name after the value, like an integer field does.
    EXPECT_EQ(details.str(), "/a   :  true (ON) (r-) |  bool | , ENUM: shared_e\n"
                             "/abc :    1u (ON) (r-) |  uint [ 0u, 255u, 1u ] | second, ENUM: "
                             "shared_e\n"
                             "/s/t :         hi (rw) |   str | text\n"
                             "\n\n"
                             "ENUM: shared_e:\n"
                             ": 1 (ON), \n");

    std::ostringstream descriptions;
    descriptions << std::pair<PrintDetailLevel, const SessionAPI&>(PrintDetailLevel::Descriptions,
                                                                   session);
    // The empty description of "/a" still produces its own empty line, which is why the output
    // starts with a newline.
    EXPECT_EQ(descriptions.str(), "\nsecond\ntext\n");
}

// An empty catalogue prints nothing at any level, not even the blank lines before the enumeration
// block. An enumeration with no entries prints nothing either.
TEST(Printing, NothingToPrint) {
    SessionAPI empty(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{},
                                                        std::span<const PackedStructView>{}));
    for (const auto level :
         {PrintDetailLevel::Values, PrintDetailLevel::Details, PrintDetailLevel::Descriptions}) {
        std::ostringstream os;
        os << std::pair<PrintDetailLevel, const SessionAPI&>(level, empty);
        EXPECT_EQ(os.str(), "");
    }
    std::ostringstream os;
    os << empty;
    EXPECT_EQ(os.str(), "");

    const PackedStructView::Enum none{"none_e", {}};
    std::ostringstream e;
    e << none;
    EXPECT_EQ(e.str(), "");
}

} // namespace

// One field of every type letter, plus a write-only and a direction-less message, so that
// every type column, default range and access flag shows up in one table.
class EveryLetter : public ::testing::Test {
protected:
    using F = PackedStructView::Field;
    using B = PackedStructView::Bits;

    // Sets one value for each field of "/all". For "/w/v" it only stages a value with set, which
    // does not show up in any listing.
    EveryLetter() {
        session.getParam("/all/b").impl().set_direct(true);
        session.getParam("/all/c").impl().set_direct(std::string("hey"));
        session.getParam("/all/f").impl().set_direct(-2.25f);
        session.getParam("/all/g").impl().set_direct(5u);
        session.getParam("/all/i").impl().set_direct(int32_t{-300});
        session.getParam("/all/u").impl().set_direct(70000u);
        session.getParam("/all/q").impl().set_direct(-7.0f);
        session.getParam("/all/p").impl().set_direct(12.5f);
        session.getParam("/all/n").impl().set_direct(-1.5f);
        session.getParam("/w/v").set(9u); // staged only: a write-only field reads as zero
    }

    // Prints the whole session at the given level through the level/session pair operator.
    std::string print(PrintDetailLevel level) const {
        std::ostringstream os;
        os << std::pair<PrintDetailLevel, const SessionAPI&>(level, session);
        return os.str();
    }

    // views is declared before session, so it is constructed first, because members are
    // initialized in declaration order. The session is built from views, so swapping the two
    // declarations would hand it an array that is not yet constructed.
    const std::array<PackedStructView, 3> views{
        PackedStructView{"/all",
                         1,
                         true,
                         true,
                         1,
                         24,
                         false,
                         {
                             F{"/b", 0, 1, "b", B{2, 0}, {}, "bit", nullptr},
                             F{"/c", 1, 4, "c", {}, {}, "chars", nullptr},
                             F{"/f", 5, 4, "f", {}, {}, "binary32", nullptr},
                             F{"/g", 9, 1, "g", B{1, 3}, {}, "group", nullptr},
                             F{"/i", 10, 2, "i", {}, {}, "signed", nullptr},
                             F{"/u", 12, 4, "u", {}, {}, "unsigned", nullptr},
                             F{"/q", 16, 1, "q", B{0, 0}, {}, "signed fixed", nullptr},
                             F{"/p", 17, 2, "p", B{4, 0}, {}, "unsigned fixed", nullptr},
                             F{"/n", 19, 4, "n", B{8, 0}, {}, "negated fixed", nullptr},
                             F{"/x", 23, 1, "z", {}, {}, "unknown letter", nullptr},
                         }},
        PackedStructView{
            "/w", 2, false, true, 1, 2, false, {F{"/v", 0, 2, "u", {}, {}, "command", nullptr}}},
        PackedStructView{
            "/z", 3, false, false, 1, 1, false, {F{"/k", 0, 1, "u", {}, {}, "no buffer", nullptr}}},
    };
    SessionAPI session{std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{1, 0}, views)};
};

// The "z" letter prints like a signed integer with no suffix. Both the write-only "/w/v" and the
// direction-less "/z/k" read as 0u.
TEST_F(EveryLetter, Values) {
    EXPECT_EQ(print(PrintDetailLevel::Values), "/all/b : true\n"
                                               "/all/c : hey\n"
                                               "/all/f : -2.25f\n"
                                               "/all/g : 5u\n"
                                               "/all/i : -300\n"
                                               "/all/u : 70000u\n"
                                               "/all/q : -7.0f\n"
                                               "/all/p : 12.5f\n"
                                               "/all/n : -1.5f\n"
                                               "/all/x : 0\n"
                                               "/w/v   : 0u\n"
                                               "/z/k   : 0u\n");
}

// The ranges follow bit width and byte size. "g" with B{1, 3} gives 0 to 7, and the two-byte "i"
// gives -32768 to 32767. The access flags are (-w) for the write-only message and (--) for the one
// that is neither readable nor writable.
TEST_F(EveryLetter, Details) {
    // A field without any buffer has no size, so even a u field shows no range there.
    EXPECT_EQ(print(PrintDetailLevel::Details),
              "/all/b :    true (rw) |  bool | bit\n"
              "/all/c :     hey (rw) |   str | chars\n"
              "/all/f :  -2.25f (rw) | float | binary32\n"
              "/all/g :      5u (rw) |  uint [ 0u, 7u, 1u ] | group\n"
              "/all/i :    -300 (rw) |   int [ -32768, 32767, 1 ] | signed\n"
              "/all/u :  70000u (rw) |  uint [ 0u, 4294967295u, 1u ] | unsigned\n"
              "/all/q :   -7.0f (rw) | float [ -128.0f, 127.0f, 1.0f ] | signed fixed\n"
              "/all/p :   12.5f (rw) | float [ -2048.0f, 2047.0f, 0.062f ] | unsigned fixed\n"
              "/all/n :   -1.5f (rw) | float [ -8388608.0f, 8388607.0f, 0.004f ] | negated "
              "fixed\n"
              "/all/x :       0 (rw) |   int | unknown letter\n"
              "/w/v   :      0u (-w) |  uint [ 0u, 65535u, 1u ] | command\n"
              "/z/k   :      0u (--) |  uint | no buffer\n");
}

TEST_F(EveryLetter, Descriptions) {
    EXPECT_EQ(print(PrintDetailLevel::Descriptions),
              "bit\nchars\nbinary32\ngroup\nsigned\nunsigned\nsigned fixed\nunsigned fixed\n"
              "negated fixed\nunknown letter\ncommand\nno buffer\n");
    // A single Param's description() ends with a newline, just as each line of the Descriptions
    // listing does.
    EXPECT_EQ(session.getParam("/all/n").description(), "negated fixed\n");
}
