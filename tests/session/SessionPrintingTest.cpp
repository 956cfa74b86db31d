#include <VexaAPI/VexaAPI.h>

#include "session/ConfigCatalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

using namespace ORV;

namespace {

// The /config message holding 12.5 dB, unmuted, volume knob on HEADPHONE.
class ConfigPrinting : public ::testing::Test {
protected:
    ConfigPrinting()
        : session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{5, 4},
                                                     TestCatalogue::catalogue())) {
        session.getParam("/config/input_gain").impl().set_direct(12.5f);
        session.getParam("/config/volume_select").impl().set_direct(2u);
    }

    std::string print(PrintDetailLevel level, std::string_view prefix = "/config") {
        std::ostringstream os;
        const auto params = session.getParams(prefix);
        printParams(os, level, params);
        return os.str();
    }

    SessionAPI session;
};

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

TEST_F(ConfigPrinting, ValuesAndDescriptions) {
    EXPECT_EQ(print(PrintDetailLevel::Values), "/config/input_gain    : 12.5f\n"
                                               "/config/input_mute    : false\n"
                                               "/config/volume_select : 2u (HEADPHONE)\n");
    EXPECT_EQ(print(static_cast<PrintDetailLevel>(7)), print(PrintDetailLevel::Values));
    EXPECT_EQ(print(PrintDetailLevel::Descriptions),
              "Microphone gain in dB\nMicrophone mute\nVolume knob target\n");
}

TEST_F(ConfigPrinting, DetailsOfReadOnlyMessageShowsDefaultRangesAndStrings) {
    session.getParam("/version/fw/commit").impl().set_direct(std::string("ab\0\0", 4));
    session.getParam("/version/vbus_voltage").impl().set_direct(5.0f);
    std::ostringstream os;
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

TEST_F(ConfigPrinting, SingleParameterForms) {
    std::ostringstream one;
    one << session.getParam("/config/volume_select");
    EXPECT_EQ(one.str(), "/config/volume_select: 2u (HEADPHONE)");

    std::ostringstream pair;
    pair << std::pair<PrintDetailLevel, const SessionAPI::Param>(
        PrintDetailLevel::Values, session.getParam("/config/input_gain"));
    EXPECT_EQ(pair.str(), "/config/input_gain : 12.5f\n");
}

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
    std::vector<SessionAPI::Param> mutableParams = session.getParams("/config");
    std::ostringstream spanned;
    spanned << std::span<SessionAPI::Param>(mutableParams);
    EXPECT_EQ(spanned.str(), print(PrintDetailLevel::Values));
}

TEST_F(ConfigPrinting, ValueOutsideItsEnumerationIsInvalid) {
    session.impl().lookupMsg("/config")->state.device->at(12) = 9;
    std::ostringstream os;
    os << session.getParam("/config/volume_select");
    EXPECT_EQ(os.str(), "/config/volume_select: 9u (!INVALID!)");
}

TEST(Printing, PaddingEdgeCases) {
    using F = PackedStructView::Field;
    using L = PackedStructView::Limits;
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
    EXPECT_EQ(descriptions.str(), "\nsecond\ntext\n");
}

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
