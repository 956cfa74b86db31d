/*
 * Tests the free functions decode and encode, which turn the bytes of one PackedStructView::Field
 * into a ParamValue and back. Most tests are tables keyed by type letter. The decode cases show
 * the rules: little-endian integers, q, p and n fixed point with Bits::pos fraction bits, b and g
 * bit fields, and c as raw text. Sizes a letter does not handle decode to zero. The encode cases
 * cover clamping, truncation toward zero, text padding and unsupported sizes left untouched, and
 * check that every error is raised before a byte changes. A round trip ties the two functions
 * together.
 */
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ORV;
using Bytes = std::vector<uint8_t>;
using Bits = PackedStructView::Bits;

namespace {

// Field at offset 0 with key "/f" and no limits or enum; only b, g, n, p and q read bits.
PackedStructView::Field field(const char* type, uint16_t size,
                              std::optional<Bits> bits = std::nullopt) {
    return PackedStructView::Field{"/f", 0, size, type, bits, std::nullopt, "", nullptr};
}

ParamValue decoded(const PackedStructView::Field& f, const Bytes& bytes) {
    return decode(f, bytes);
}

// Takes bytes by value and returns them, so a case can compare before and after directly; "/msg/f"
// is the key that range errors quote.
Bytes encoded(const PackedStructView::Field& f, const ParamValue& value, Bytes bytes) {
    encode(f, "/msg/f", value, bytes);
    return bytes;
}

// A failed encode must leave every byte as it was.
template <typename E>
std::string failure(const PackedStructView::Field& f, const ParamValue& value, const Bytes& start) {
    // Works on a copy so start can be compared afterwards; an encode that returns without throwing
    // counts as a failure.
    Bytes bytes = start;
    std::string what;
    try {
        encode(f, "/msg/f", value, bytes);
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        what = e.what();
    }
    EXPECT_EQ(bytes, start) << "bytes changed by a failed encode";
    return what;
}

TEST(Decode, EveryLetter) {
    struct Case {
        PackedStructView::Field field;
        Bytes bytes;
        ParamValue expected;
    };
    using namespace std::string_literals;
    // Worked cases: {0x00, 0xFF} is raw 0xFF00 = -256, and with 8 fraction bits that gives -1.0.
    // For g Bits{6, 4}, {0xC0, 0x02} is 0x02C0, shifted right 6 to give 11. Bits past the field
    // read as zero, so a one-byte field with b at bit 12 reads false. Unsupported sizes decode to
    // zero, and u at size 3 gives int32_t 0.
    const std::vector<Case> cases{
        {field("q", 2, Bits{8, 0}), {0x00, 0x0C}, 12.0f},
        {field("q", 2, Bits{8, 0}), {0x00, 0xFF}, -1.0f},
        {field("q", 1, Bits{0, 0}), {0x80}, -128.0f},
        {field("q", 3, Bits{8, 0}), {1, 2, 3}, 0.0f},
        {field("p", 2, Bits{8, 0}), {0x80, 0xFF}, 255.5f},
        {field("n", 2, Bits{8, 0}), {0x80, 0x00}, -0.5f},
        {field("b", 1, Bits{3, 0}), {0x08}, true},
        {field("b", 2, Bits{9, 0}), {0xFF, 0xFD}, false},
        {field("b", 1, Bits{12, 0}), {0xFF}, false},
        {field("g", 1, Bits{1, 3}), {0xFF}, 7u},
        {field("g", 2, Bits{6, 4}), {0xC0, 0x02}, 11u},
        {field("g", 1, Bits{6, 4}), {0xC0}, 3u},
        {field("c", 8), {'a', 'b', 'c', 0, 0, 0, 0, 0}, "abc\0\0\0\0\0"s},
        {field("f", 4), {0x00, 0x00, 0x20, 0x41}, 10.0f},
        {field("f", 2), {0x20, 0x41}, 0.0f},
        {field("i", 1), {0xFE}, int32_t{-2}},
        {field("i", 2), {0x00, 0x80}, int32_t{-32768}},
        {field("i", 4), {0xFF, 0xFF, 0xFF, 0x7F}, int32_t{2147483647}},
        {field("i", 3), {0xFF, 0xFF, 0xFF}, int32_t{0}},
        {field("u", 1), {0xFE}, 254u},
        {field("u", 2), {0x34, 0x12}, 0x1234u},
        {field("u", 4), {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},
        {field("u", 3), {1, 2, 3}, int32_t{0}},
        {field("x", 1), {7}, int32_t{0}},
        {field("", 1), {7}, int32_t{0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.field, c.bytes), c.expected)
            << "letter " << c.field.type << " size " << c.field.size;
    }
}

// With no bytes every letter returns its own zero without reading bits, and unknown letters return
// int32_t zero.
TEST(Decode, EmptySpanGivesTheZeroOfTheAlternative) {
    struct Case {
        const char* letter;
        ParamValue expected;
    };
    for (const Case& c : {Case{"b", false}, Case{"c", std::string()}, Case{"f", 0.0f},
                          Case{"n", 0.0f}, Case{"p", 0.0f}, Case{"q", 0.0f}, Case{"g", 0u},
                          Case{"u", 0u}, Case{"i", int32_t{0}}, Case{"z", int32_t{0}}}) {
        // No bits needed: there is nothing to decode.
        EXPECT_EQ(decoded(field(c.letter, 4), {}), c.expected) << c.letter;
    }
}

// Missing bits surface as std::bad_optional_access rather than a library error.
TEST(Decode, BitAndFixedPointLettersNeedBits) {
    for (const char* letter : {"b", "g", "n", "p", "q"})
        EXPECT_THROW(decoded(field(letter, 2), {1, 2}), std::bad_optional_access) << letter;
}

TEST(Encode, EveryLetter) {
    struct Case {
        PackedStructView::Field field;
        ParamValue value;
        Bytes before;
        Bytes after;
    };
    // Worked cases: 12.5 at 8 fraction bits is 3200 = 0x0C80, stored low byte first. 0.1 gives
    // 25.6 and -0.1 gives -25.6, which truncate to 0x19 and 0xFFE7. At four bytes 1e20 saturates,
    // negative p writes 0 and NaN writes 0. g 5u at bit 1 is 0x0A, and writing 0 clears only bits
    // 1–3 of 0xFF. Text is cut or zero-padded to the field size. f at two bytes and the letter x
    // leave the bytes alone, and i at six bytes writes only four.
    const std::vector<Case> cases{
        {field("q", 2, Bits{8, 0}), 12.5f, {0, 0}, {0x80, 0x0C}},
        {field("q", 2, Bits{8, 0}), 0.1f, {0, 0}, {0x19, 0x00}},
        {field("q", 2, Bits{8, 0}), -0.1f, {0, 0}, {0xE7, 0xFF}},
        {field("q", 1, Bits{0, 0}), -128.0f, {0}, {0x80}},
        {field("q", 4, Bits{0, 0}), 1e20f, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0x7F}},
        {field("q", 4, Bits{0, 0}),
         std::numeric_limits<float>::quiet_NaN(),
         {9, 9, 9, 9},
         {0, 0, 0, 0}},
        {field("p", 2, Bits{8, 0}), -3.0f, {5, 5}, {0, 0}},
        {field("p", 4, Bits{0, 0}), 1e20f, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {field("p", 1, Bits{4, 0}), 1.99f, {0}, {0x1F}},
        {field("n", 2, Bits{8, 0}), -0.5f, {0, 0}, {0x80, 0x00}},
        {field("b", 1, Bits{3, 0}), true, {0x81}, {0x89}},
        {field("b", 2, Bits{9, 0}), false, {0xFF, 0xFF}, {0xFF, 0xFD}},
        {field("g", 1, Bits{1, 3}), 5u, {0x00}, {0x0A}},
        {field("g", 1, Bits{1, 3}), 0u, {0xFF}, {0xF1}},
        {field("g", 2, Bits{6, 4}), 11u, {0x00, 0xF0}, {0xC0, 0xF2}},
        {field("c", 8),
         std::string("abcdefghij"),
         Bytes(8, 1),
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {field("c", 8), std::string("xy"), Bytes(8, 1), {'x', 'y', 0, 0, 0, 0, 0, 0}},
        {field("c", 2), std::string("xy"), {0, 0}, {'x', 'y'}},
        {field("f", 4), 10.0f, {0, 0, 0, 0}, {0x00, 0x00, 0x20, 0x41}},
        {field("f", 2), 10.0f, {7, 7}, {7, 7}},
        {field("i", 4), std::numeric_limits<int32_t>::min(), {0, 0, 0, 0}, {0, 0, 0, 0x80}},
        {field("i", 1), int32_t{-1}, {0}, {0xFF}},
        {field("i", 2), int32_t{-32768}, {0, 0}, {0x00, 0x80}},
        {field("i", 6), int32_t{-2}, {9, 9, 9, 9, 9, 9}, {0xFE, 0xFF, 0xFF, 0xFF, 9, 9}},
        {field("u", 2), 65535u, {0, 0}, {0xFF, 0xFF}},
        {field("u", 4), 4294967295u, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {field("u", 1), 255u, {0}, {0xFF}},
        {field("x", 2), 3u, {4, 4}, {4, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.field, c.value, c.before), c.after)
            << "letter " << c.field.type << " size " << c.field.size << " value index "
            << c.value.index();
    }
}

// One signed byte holds -128..127, so 128 overflows. -128.5 at 8 fraction bits is -32896, below
// -32768. g Bits{1, 3} holds 0–7. Bits{6, 4} in one byte keeps only 2 bits, so 4 fails.
TEST(Encode, ErrorsComeBeforeAnyByteChanges) {
    using Overflow = std::runtime_error;
    EXPECT_EQ(failure<Overflow>(field("q", 1, Bits{0, 0}), 128.0f, {0x11}), "Overflow error");
    EXPECT_EQ(failure<Overflow>(field("q", 2, Bits{8, 0}), -128.5f, {1, 2}), "Overflow error");
    EXPECT_EQ(failure<Overflow>(field("p", 1, Bits{0, 0}), 256.0f, {1}), "Overflow error");
    EXPECT_EQ(failure<Overflow>(field("n", 2, Bits{0, 0}), -65536.0f, {1, 2}), "Overflow error");
    EXPECT_EQ(failure<Overflow>(field("i", 1), int32_t{128}, {3}), "Overflow error");
    EXPECT_EQ(failure<Overflow>(field("i", 2), int32_t{-32769}, {3, 4}), "Overflow error");
    EXPECT_EQ(failure<Overflow>(field("u", 2), 65536u, {3, 4}), "Overflow error");
    EXPECT_EQ(failure<Overflow>(field("u", 1), 256u, {3}), "Overflow error");
    EXPECT_EQ(failure<std::range_error>(field("g", 1, Bits{1, 3}), 8u, {0x55}),
              "Key: /msg/f range overflow");
    // A bit group that runs past its field cannot take a value that needs those bits.
    EXPECT_EQ(failure<std::range_error>(field("g", 1, Bits{6, 4}), 4u, {0x55}),
              "Key: /msg/f range overflow");
    EXPECT_EQ(failure<std::range_error>(field("b", 1, Bits{9, 0}), true, {0x55}),
              "Key: /msg/f range overflow");
    // Without bits these letters fail on encode just as they do on decode.
    for (const char* letter : {"b", "g", "n", "p", "q"}) {
        const ParamValue value = letter[0] == 'b'   ? ParamValue(true)
                                 : letter[0] == 'g' ? ParamValue(1u)
                                                    : ParamValue(1.0f);
        failure<std::bad_optional_access>(field(letter, 2), value, {6, 6});
    }
    // The value's alternative must match the letter: u takes only unsigned, and c takes only a
    // string.
    failure<std::bad_variant_access>(field("u", 2), int32_t{1}, {6, 6});
    failure<std::bad_variant_access>(field("c", 2), 1.0f, {6, 6});
}

// An empty span skips even the range and bits checks, so -1 for u and a q with no bits both pass.
TEST(Encode, EmptySpanWritesNothingAndChecksNothing) {
    Bytes none;
    EXPECT_NO_THROW(encode(field("u", 1), "/k", int32_t{-1}, none));
    EXPECT_NO_THROW(encode(field("q", 1), "/k", 1000.0f, none));
}

TEST(Encode, RoundTripsThroughDecode) {
    struct Case {
        PackedStructView::Field field;
        ParamValue value;
    };
    // The values are exact in their formats; -1234.5 at 16 fraction bits fits four bytes, and
    // 0xABCDE fits a 20-bit group starting at bit 5.
    for (const Case& c :
         {Case{field("q", 4, Bits{16, 0}), -1234.5f}, Case{field("p", 2, Bits{4, 0}), 100.25f},
          Case{field("n", 4, Bits{8, 0}), -3.5f}, Case{field("g", 4, Bits{5, 20}), 0xABCDEu},
          Case{field("i", 2), int32_t{-300}}, Case{field("u", 4), 0xDEADBEEFu},
          Case{field("f", 4), -0.75f}}) {
        // Zeroed buffer of exactly the field's size.
        Bytes bytes(c.field.size, 0);
        encode(c.field, "/k", c.value, bytes);
        EXPECT_EQ(decode(c.field, bytes), c.value) << c.field.type;
    }
}

} // namespace
