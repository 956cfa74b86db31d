/*
 * Pins down how parseValue and parseJsonValue turn user text or JSON into a field's typed
 * ParamValue. The fields come from a session built from the newest VexaDelta2 catalogue, with no
 * device behind it. Accepted cases fix the exact value for each field kind. Refused cases must
 * throw InvalidValue, with a message that starts with the key, names it only once and contains a
 * fixed reason. A hand-built one-field catalogue covers the text length limit, and the last test
 * checks which JSON kinds each field type takes.
 */
#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ValueParser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

namespace {

using ::testing::HasSubstr;

// The key space of one catalogue, with no device behind it.
std::shared_ptr<ORV::SessionAPI> delta2Session() {
    // The model is assumed to exist and to have a non-empty versions list. Each entry pairs a
    // version (first) with its catalogue (second), the same two arguments detachedSession takes
    // below.
    const auto* model = vexa::host::findModelCatalogue("VexaDelta2");
    const auto& newest = model->versions.back();
    return vexa::host::detachedSession(newest.first, newest.second);
}

struct Accepted {
    const char* name;
    const char* key;
    const char* text;
    ORV::ParamValue value;
};

void PrintTo(const Accepted& c, std::ostream* os) {
    *os << c.key << " = \"" << c.text << "\"";
}

class AcceptedValues : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedValues, BecomeTheFieldsOwnValue) {
    const auto& c = GetParam();
    const auto session = delta2Session();
    // Only conversion is tested: the field handle from getParam plus raw text in, a ParamValue
    // out, with no write.
    EXPECT_EQ(vexa::host::parseValue(session->getParam(c.key), c.text), c.value);
}

// Integers take a sign, a leading blank or a 0x prefix ("0x1F" gives 31). Floats take an exponent
// ("2.5e1" gives 25). Bools accept on, No or 1 in any case, and enums accept an entry name in any
// case or a listed number.
INSTANTIATE_TEST_SUITE_P(
    Typed, AcceptedValues,
    ::testing::Values(
        Accepted{"PlusSign", "/input/xlr1/gain", "+5", ORV::ParamValue(int32_t{5})},
        Accepted{"LeadingBlank", "/input/xlr1/gain", " 5", ORV::ParamValue(int32_t{5})},
        Accepted{"Hexadecimal", "/input/xlr1/gain", "0x1F", ORV::ParamValue(int32_t{31})},
        Accepted{"FloatWithExponent", "/routing/mixer/crossfade", "2.5e1", ORV::ParamValue(25.0f)},
        Accepted{"NegativeFloat", "/output/headphone1/volume", "-12.25", ORV::ParamValue(-12.25f)},
        Accepted{"BoolOn", "/input/xlr1/mute", "on", ORV::ParamValue(true)},
        Accepted{"BoolNoAnyCase", "/input/xlr1/mute", "No", ORV::ParamValue(false)},
        Accepted{"BoolDigit", "/input/xlr1/mute", "1", ORV::ParamValue(true)},
        Accepted{"EnumNameAnyCase", "/routing/mixer_inputs/source_select", "postvst",
                 ORV::ParamValue(uint32_t{2})},
        Accepted{"EnumNumber", "/routing/mixer_inputs/source_select", "1",
                 ORV::ParamValue(uint32_t{1})},
        Accepted{"TriggerEntry", "/trigger/event", "AUTOGAIN_CANCEL", ORV::ParamValue(uint32_t{6})},
        // The trigger's empty entry lies below the field's range, yet it is listed.
        Accepted{"TriggerNull", "/trigger/event", "NULL", ORV::ParamValue(uint32_t{0})}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    const char* key;
    const char* text;
    const char* reason;
};

void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.key << " = \"" << c.text << "\"";
}

class RefusedValues : public ::testing::TestWithParam<Refused> {};

// Every refusal is InvalidValue whatever the field type; only the reason text differs.
TEST_P(RefusedValues, NeverReachTheDevice) {
    const auto& c = GetParam();
    const auto session = delta2Session();
    try {
        vexa::host::parseValue(session->getParam(c.key), c.text);
        FAIL() << "accepted";
    } catch (const vexa::host::Error& e) {
        EXPECT_EQ(e.code(), vexa::host::ErrorCode::InvalidValue);
        const std::string message = e.what();
        EXPECT_THAT(message, HasSubstr(c.reason));
        // The key is named once, at the start.
        EXPECT_EQ(message.find(c.key), 0u) << message;
        EXPECT_EQ(message.find(c.key, 1), std::string::npos) << message;
    }
}

// A blank is accepted before a number (" 5") but refused after it ("5 "). Range messages use the
// field's units and, for floats, its step: -60.5 lies below -60.0. Numbers beyond any integer or
// float type still get "too large" or "too small" rather than a format error. Enum refusals list
// every entry with its number.
INSTANTIATE_TEST_SUITE_P(
    Typos, RefusedValues,
    ::testing::Values(
        Refused{"NanForFloat", "/output/headphone1/volume", "nan", "is not a number"},
        Refused{"InfForFloat", "/output/headphone1/volume", "inf", "is not a number"},
        Refused{"HexFloat", "/output/headphone1/volume", "0x1p3", "is not a number"},
        Refused{"BareHexPrefix", "/input/xlr1/gain", "0x", "is not a whole number"},
        Refused{"Binary", "/input/xlr1/gain", "0b1", "is not a whole number"},
        Refused{"TrailingLetters", "/input/xlr1/gain", "5abc", "is not a whole number"},
        Refused{"DecimalComma", "/input/xlr1/gain", "1,5", "is not a whole number"},
        Refused{"TrailingBlank", "/input/xlr1/gain", "5 ", "is not a whole number"},
        Refused{"ExponentForInteger", "/input/xlr1/gain", "1e3", "is not a whole number"},
        Refused{"FractionForInteger", "/input/xlr1/gain", "24.5", "is not a whole number"},
        Refused{"Empty", "/input/xlr1/gain", "", "is not a whole number"},
        Refused{"HexForBool", "/input/xlr1/mute", "0x10", "is not a yes/no value"},
        Refused{"TwoForBool", "/input/xlr1/mute", "2", "is not a yes/no value"},
        Refused{"AboveRange", "/input/xlr1/gain", "81", "is too large (the range is 0 to 80 dB)"},
        Refused{"BelowRangeInUnits", "/output/headphone1/volume", "-60.5",
                "is too small (the range is -60.0 to 0.0 dB in steps of 0.25)"},
        Refused{"BeyondEveryRange", "/input/xlr1/gain", "99999999999999999999999", "too large"},
        Refused{"BeyondFloat", "/output/headphone1/volume", "-1e400", "too small"},
        Refused{"UnlistedEnumNumber", "/trigger/event", "4",
                "is not one of NULL (0), RESET_DEFAULT (1), XLR1_AUTOGAIN (2), "
                "AUTOGAIN_CANCEL (6)"},
        Refused{"UnknownEnumName", "/routing/mixer_inputs/source_select", "POSTFX",
                "is not one of PREFX (0), POSTDSP (1), POSTVST (2)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand-built message "/label" with one text field "/name", reached as "/label/name", whose limit
// is 8 characters. Exactly 8 pass unchanged, while 9 are refused rather than cut short.
TEST(ValueParser, TextLongerThanItsFieldIsRefusedWithTheLength) {
    // No writable text field in the newest catalogue of this family; a fixture has one.
    static const ORV::PackedStructView::Field name{"/name", 0, 8, "c", {}, {}, "Name", nullptr};
    static const std::array<ORV::PackedStructView, 1> api{
        {{"/label", 1, true, true, 1, 8, true, {name}}}};
    const auto session = vexa::host::detachedSession({1, 0}, api);
    const auto param = session->getParam("/label/name");
    EXPECT_EQ(vexa::host::parseValue(param, "12345678"), ORV::ParamValue(std::string("12345678")));
    try {
        vexa::host::parseValue(param, "123456789");
        FAIL() << "a nine-character text was cut or accepted";
    } catch (const vexa::host::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("at most 8 characters"));
    }
}

// An integer field takes a JSON integer, a whole float (24.0 gives 24) or numeric text, but
// refuses 24.5, a bool and an array. An enum takes its entry name as a string. A bool field takes
// a JSON bool but refuses 1.5.
TEST(ValueParser, ProfileValuesKeepTheirJsonKinds) {
    const auto session = delta2Session();
    const auto gain = session->getParam("/input/xlr1/gain");
    EXPECT_EQ(vexa::host::parseJsonValue(gain, 24), ORV::ParamValue(int32_t{24}));
    EXPECT_EQ(vexa::host::parseJsonValue(gain, 24.0), ORV::ParamValue(int32_t{24}));
    EXPECT_EQ(vexa::host::parseJsonValue(gain, "24"), ORV::ParamValue(int32_t{24}));
    EXPECT_THROW(vexa::host::parseJsonValue(gain, 24.5), vexa::host::Error);
    EXPECT_THROW(vexa::host::parseJsonValue(gain, true), vexa::host::Error);
    EXPECT_THROW(vexa::host::parseJsonValue(gain, nlohmann::json::array()), vexa::host::Error);
    const auto source = session->getParam("/routing/mixer_inputs/source_select");
    EXPECT_EQ(vexa::host::parseJsonValue(source, "POSTDSP"), ORV::ParamValue(uint32_t{1}));
    const auto mute = session->getParam("/input/xlr1/mute");
    EXPECT_EQ(vexa::host::parseJsonValue(mute, true), ORV::ParamValue(true));
    EXPECT_THROW(vexa::host::parseJsonValue(mute, 1.5), vexa::host::Error);
}

} // namespace
