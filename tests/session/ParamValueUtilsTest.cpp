/*
 * Pins the conversion helpers for parameter values. parse_string reports success and changes its
 * output only on success, except for floats, which end at 0.0 on failure. from_string throws and
 * keeps its output. from_any and to_any move values into and out of a ParamValue's held
 * alternative. The file also covers to_string and the ParamValue stream operator, enum name
 * lookup, BCD decoding and wide-to-ASCII narrowing. Each test is a table of cases, with a trace or
 * streamed note naming the failing input.
 */
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

using namespace ORV;
using ORV::operator<<;

namespace {

// One row for expectParses: the input, whether parse_string should succeed, and the output value
// expected on success; value is unused on failing rows.
template <typename T> struct ParseCase {
    const char* text;
    bool ok;
    T value;
};

template <typename T> void expectParses(const std::vector<ParseCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 77, so a failed parse that wrote anything is caught by the check below.
        T out = T(77);
        EXPECT_EQ(Utils::parse_string<T>(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : T(77)) << "out must change only on success";
    }
}

std::string shown(const ParamValue& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Parsing stops at the first character outside the base, so '12abc' gives 12 and '0b102' gives 2.
// A minus is taken after the 0x prefix ('0X-10' gives -16), while '-0x10' succeeds with 0.
// Out-of-range values, a bare prefix, a leading plus or a leading space fail.
TEST(ParseString, SignedIntegers) {
    expectParses<int32_t>({
        {"0x1F", true, 31},
        {"0b101", true, 5},
        {"0X-10", true, -16},
        {"-2147483648", true, std::numeric_limits<int32_t>::min()},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"12abc", true, 12},
        {"0b102", true, 2},
        {"-0x10", true, 0},
        {"0xfF", true, 255},
        {"0x", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"99999999999", false, 0},
    });
}

// The whole 32-bit range parses, 4294967296 fails, any minus sign is rejected, and trailing text
// after the digits is ignored.
TEST(ParseString, UnsignedIntegers) {
    expectParses<uint32_t>({
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"-5", false, 0},
        {"0xFFFFFFFF", true, 4294967295u},
        {"0b11x", true, 3},
        {"7 apples", true, 7},
        {"", false, 0},
    });
}

// A failed float parse leaves 0.0, not the starting 9.0. Leading spaces, trailing text and hex
// floats parse (0x1p4 = 1 × 2^4 = 16), while 1e50, beyond float range, fails.
TEST(ParseString, FloatsStoreZeroBeforeTrying) {
    struct Case {
        const char* text;
        bool ok;
        float value;
    };
    for (const Case& c :
         {Case{" 2.5", true, 2.5f}, Case{"-1e3x", true, -1000.0f}, Case{"0x1p4", true, 16.0f},
          Case{"1e50", false, 0.0f}, Case{"abc", false, 0.0f}, Case{"", false, 0.0f}}) {
        SCOPED_TRACE(c.text);
        float out = 9.0f;
        EXPECT_EQ(Utils::parse_string<float>(c.text, out), c.ok);
        EXPECT_EQ(out, c.value);
    }
    // NaN is tested with isnan because it never compares equal.
    float out = 0;
    EXPECT_TRUE(Utils::parse_string<float>("inf", out));
    EXPECT_TRUE(std::isinf(out));
    EXPECT_TRUE(Utils::parse_string<float>("nan", out));
    EXPECT_TRUE(std::isnan(out));
}

// Only the upper, lower and capitalised spellings of true and false count as words. Otherwise a
// leading decimal number is read and any nonzero value is true: '2' and '1x' give true, '0x1'
// gives false, and '-1' or 'yes' fail.
TEST(ParseString, Booleans) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    };
    for (const Case& c :
         {Case{"TRUE", true, true}, Case{"true", true, true}, Case{"True", true, true},
          Case{"FALSE", true, false}, Case{"false", true, false}, Case{"False", true, false},
          Case{"2", true, true}, Case{"0", true, false}, Case{"1x", true, true},
          Case{"yes", false, false}, Case{"tRUE", false, false}, Case{"-1", false, false},
          Case{"0x1", true, false}, Case{"", false, false}}) {
        SCOPED_TRACE(c.text);
        // Each row runs from both starting values to show that a failure leaves the output
        // untouched.
        for (const bool start : {false, true}) {
            bool out = start;
            EXPECT_EQ(Utils::parse_string<bool>(c.text, out), c.ok);
            EXPECT_EQ(out, c.ok ? c.value : start);
        }
    }
}

// The typed overloads throw runtime_error with one fixed message and leave the output as it was.
TEST(FromString, TypedFormsRaiseAndKeepTheOutput) {
    int32_t i = 4;
    EXPECT_THROW(
        {
            try {
                Utils::from_string<int32_t>("x1", i);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "from_string failed.");
                // Rethrown so EXPECT_THROW still sees the exception after its message is checked.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(i, 4);
    float f = 3.0f;
    EXPECT_THROW(Utils::from_string<float>("abc", f), std::runtime_error);
    EXPECT_EQ(f, 3.0f);
    uint32_t u = 0;
    Utils::from_string<uint32_t>("0b11", u);
    EXPECT_EQ(u, 3u);
    bool b = false;
    Utils::from_string<bool>("True", b);
    EXPECT_TRUE(b);
}

// The ParamValue overload parses as the alternative already held and names that type in its error;
// on failure the variant keeps its old value.
TEST(FromString, VariantParsesAsItsHeldAlternative) {
    ParamValue b = false;
    try {
        Utils::from_string<ParamValue>("maybe", b);
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "String maybe can't be converted to bool");
    }
    EXPECT_EQ(b, ParamValue(false));

    ParamValue i = int32_t{0};
    try {
        // A string_view source for from_any gives the same message as from_string.
        Utils::from_any<std::string_view>("abc", i);
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "String abc can't be converted to int32_t");
    }

    struct Case {
        ParamValue start;
        const char* text;
        ParamValue expected;
    };
    // A string alternative takes the text unchanged, and a bool alternative follows the bool
    // rules, so '0' gives false.
    for (const Case& c :
         {Case{int32_t{0}, "-0x10", int32_t{0}}, Case{int32_t{0}, "0X-10", int32_t{-16}},
          Case{0u, "0x10", 16u}, Case{0.0f, "1.5", 1.5f},
          Case{std::string("x"), "maybe", std::string("maybe")}, Case{true, "0", false}}) {
        ParamValue value = c.start;
        Utils::from_string<ParamValue>(c.text, value);
        EXPECT_EQ(value, c.expected) << c.text;
    }
    // For a uint32_t alternative, negative text and values past 32 bits both fail and leave 5u in
    // place.
    for (const char* text : {"-1", "4294967296"}) {
        ParamValue u = 5u;
        try {
            Utils::from_string<ParamValue>(text, u);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("String ") + text + " can't be converted to uint32_t");
        }
        EXPECT_EQ(u, ParamValue(5u));
    }
}

// from_any converts into the alternative the target already holds and never switches alternatives.
TEST(FromAny, ConvertsIntoTheHeldAlternative) {
    struct Case {
        ParamValue start;
        ParamValue expected;
    };
    auto run = [](auto x, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            ParamValue value = c.start;
            Utils::from_any(x, value);
            EXPECT_EQ(value, c.expected) << "from " << x << " into index " << c.start.index();
        }
    };
    // Float to int32_t truncates toward zero (-1.5 gives -1). A negative float into uint32_t gives
    // 0, a string gets the streamed text, and any nonzero value makes a bool true.
    run(-1.5f, {{int32_t{0}, int32_t{-1}},
                {7u, 0u},
                {0.0f, -1.5f},
                {std::string(), std::string("-1.5")},
                {false, true}});
    // Out-of-range floats saturate at the target's limits.
    run(1e20f, {{int32_t{0}, std::numeric_limits<int32_t>::max()}, {0u, 4294967295u}});
    run(-1e20f, {{int32_t{0}, std::numeric_limits<int32_t>::min()}, {9u, 0u}});
    // NaN gives 0 for integers but counts as nonzero for bool.
    run(std::numeric_limits<float>::quiet_NaN(),
        {{int32_t{3}, int32_t{0}}, {3u, 0u}, {false, true}});
    // Unlike a float source, int32_t -1 into uint32_t wraps to 4294967295.
    run(int32_t{-1}, {{int32_t{0}, int32_t{-1}},
                      {0u, 4294967295u},
                      {0.0f, -1.0f},
                      {std::string(), std::string("-1")},
                      {false, true}});
    run(int32_t{0}, {{true, false}});
    run(true, {{int32_t{0}, int32_t{1}},
               {0u, 1u},
               {0.0f, 1.0f},
               {std::string(), std::string("1")},
               {false, true}});
    run(false, {{std::string("x"), std::string("0")}});
}

// Numbers and bools read as doubles; a string alternative leaves the output untouched, hence the
// 42.0 expected for it.
TEST(ToAny, NumericValueOfEachAlternative) {
    struct Case {
        ParamValue value;
        double expected;
    };
    for (const Case& c :
         {Case{int32_t{-3}, -3.0}, Case{4000000000u, 4000000000.0}, Case{0.25f, 0.25},
          Case{true, 1.0}, Case{false, 0.0}, Case{std::string("12"), 42.0}}) {
        double out = 42.0;
        Utils::to_any<double>(c.value, out);
        EXPECT_EQ(out, c.expected) << "index " << c.value.index();
    }
}

// Plain types use default ostream formatting: six significant digits (1e6 prints as 1e+06) and
// bool as 1. ParamValue prints true, and a u suffix for unsigned values.
TEST(ToString, DefaultStreamFormatting) {
    EXPECT_EQ(Utils::to_string<int32_t>(-7), "-7");
    EXPECT_EQ(Utils::to_string<uint32_t>(7u), "7");
    EXPECT_EQ(Utils::to_string<float>(0.5f), "0.5");
    EXPECT_EQ(Utils::to_string<float>(40.0f), "40");
    EXPECT_EQ(Utils::to_string<float>(1e6f), "1e+06");
    EXPECT_EQ(Utils::to_string<bool>(true), "1");
    EXPECT_EQ(Utils::to_string<ParamValue>(ParamValue(true)), "true");
    EXPECT_EQ(Utils::to_string<ParamValue>(ParamValue(3u)), "3u");
}

// Floats get an f and keep a decimal place for whole values (40.0f), and 0.0001 prints as 0.0f.
// Strings stop at the first NUL, show the tab and the 0x80 byte as blanks and drop trailing
// blanks. A string of only control bytes prints empty.
TEST(Display, EveryAlternative) {
    struct Case {
        ParamValue value;
        const char* text;
    };
    using namespace std::string_literals;
    for (const Case& c : {
             Case{int32_t{-5}, "-5"},
             Case{3u, "3u"},
             Case{0.5f, "0.5f"},
             Case{12.5f, "12.5f"},
             Case{40.0f, "40.0f"},
             Case{0.125f, "0.125f"},
             Case{0.0001f, "0.0f"},
             Case{-60.0f, "-60.0f"},
             Case{std::numeric_limits<float>::quiet_NaN(), "nanf"},
             Case{"AB\0\0"s, "AB"},
             Case{"a\tb\x80 c  "s, "a b  c"},
             Case{"\x01\x02"s, ""},
             Case{true, "true"},
             Case{false, "false"},
         }) {
        EXPECT_EQ(shown(c.value), c.text) << "index " << c.value.index();
    }
    std::ostringstream os;
    os << ParamValue(true);
    // The bool path sets boolalpha on the caller's stream and leaves it set.
    EXPECT_TRUE(os.flags() & std::ios::boolalpha) << "bools leave boolalpha switched on";
}

// Names are found only for uint32_t values and bools, with true as 1 (MIC) and false as 0 (OFF).
// Other alternatives and unmatched values give !INVALID!.
TEST(EnumName, LooksUpUnsignedAndBoolOnly) {
    const PackedStructView::Enum e{"T", {{"MIC", 1}, {"HEADPHONE", 2}, {"MIX", 3}, {"OFF", 0}}};
    EXPECT_EQ(get(e, ParamValue(2u)), "HEADPHONE");
    EXPECT_EQ(get(e, ParamValue(7u)), "!INVALID!");
    EXPECT_EQ(get(e, ParamValue(int32_t{2})), "!INVALID!");
    EXPECT_EQ(get(e, ParamValue(2.0f)), "!INVALID!");
    EXPECT_EQ(get(e, ParamValue(true)), "MIC");
    EXPECT_EQ(get(e, ParamValue(false)), "OFF");
    // With duplicate values the first entry in declaration order wins.
    const PackedStructView::Enum dup{"D", {{"FIRST", 5}, {"SECOND", 5}}};
    EXPECT_EQ(get(dup, ParamValue(5u)), "FIRST");
}

// Each byte gives two digits, high nibble first: 0x12 0x34 gives 1234.
TEST(ByteConversions, Bcd) {
    const uint8_t bytes[] = {0x12, 0x34, 0xAF};
    EXPECT_EQ(Utils::bcd2num(bytes, 0, 2), 1234u);
    EXPECT_EQ(Utils::bcd2num(bytes, 1, 1), 34u);
    // 0xAF gives 10 × 10 + 15 = 115.
    EXPECT_EQ(Utils::bcd2num(bytes, 2, 1), 115u) << "nibbles above 9 count as 10..15";
    EXPECT_EQ(Utils::bcd2num(bytes, 0, 0), 0u);
    // A zero or negative length yields 0.
    EXPECT_EQ(Utils::bcd2num(bytes, 0, -3), 0u);
    const uint8_t many[] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
    // Twelve digits exceed uint32_t and wrap modulo 2^32 without an error.
    EXPECT_EQ(Utils::bcd2num(many, 0, 6), static_cast<uint32_t>(999999999999ull % (1ull << 32)));
    // The span overload decodes the same way (0x34 0xAF gives 3000 + 400 + 100 + 15 = 3515) but
    // throws out_of_range once offset plus length passes the end.
    EXPECT_EQ(Utils::bcd2num(std::span<const uint8_t>(bytes), 1, 2), 3515u);
    EXPECT_THROW(Utils::bcd2num(std::span<const uint8_t>(bytes), 2, 2), std::out_of_range);
    EXPECT_THROW(Utils::bcd2num(std::span<const uint8_t>(bytes), 9, 1), std::out_of_range);
}

TEST(ByteConversions, WideToAscii) {
    // Non-ASCII characters become '?'; conversion stops at the limit or the terminating NUL.
    EXPECT_EQ(Utils::wchar2ascii(L"Vexa\u00e9!", 10), "Vexa?!");
    EXPECT_EQ(Utils::wchar2ascii(L"abcdef", 3), "abc");
    EXPECT_EQ(Utils::wchar2ascii(L"abc", 0), "");
    // A null pointer yields an empty string.
    EXPECT_EQ(Utils::wchar2ascii(nullptr, 4), "");
    const std::wstring longText(300, L'x');
    // Output is capped at 129 characters even when the limit is larger.
    EXPECT_EQ(Utils::wchar2ascii(longText.c_str(), 1000), std::string(129, 'x'));
}

} // namespace
