// Parameters share one state per field, owned with their session, and the value access
// that hosts compile inline decodes exactly as the library's codec does.

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace ORV;
using F = PackedStructView::Field;
using Bits = PackedStructView::Bits;

namespace {

// Only key, offset, size, type and bits are set; limits, description and enum keep their defaults.
F fieldOf(std::string_view key, uint16_t offset, uint16_t size, std::string_view type,
          std::optional<Bits> bits = std::nullopt) {
    F f;
    f.key = key;
    f.offset = offset;
    f.size = size;
    f.type = type;
    f.bits = bits;
    return f;
}

// Every message is readable, writable, API major 1 and ticked, so access flags never limit a
// lookup.
PackedStructView message(std::string_view key, uint8_t id, size_t size, std::vector<F> fields) {
    PackedStructView view;
    view.key = key;
    view.messageId = id;
    view.readable = true;
    view.writable = true;
    view.apiMajorVersion = 1;
    view.size = size;
    view.tick = true;
    view.fields = std::move(fields);
    return view;
}

// Sessions run at device API 1.0, matching the messages' major 1. The catalogue goes into a static
// deque, whose emplace_back never moves existing elements, so every session's views stay valid to
// the end of the program.
std::unique_ptr<SessionAPI::Impl> sessionOf(std::vector<PackedStructView> catalogue) {
    static std::deque<std::vector<PackedStructView>> keep; // the views' storage outlives tests
    return std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{1, 0},
                                              keep.emplace_back(std::move(catalogue)));
}

TEST(ParamLookup, ParametersOfOneKeyShareTheStateAndKeepTheSessionAlive) {
    auto session = std::make_shared<SessionAPI>(
        sessionOf({message("/m", 1, 4, {fieldOf("/a", 0, 1, "u"), fieldOf("/b", 1, 1, "u")})}));
    // Many lookups, so that the indexed path serves most of them.
    std::vector<SessionAPI::Param> params;
    // Even i looks up /m/b, odd i /m/a.
    for (int i = 0; i < 20; ++i)
        params.push_back(session->getParam(i % 2 ? "/m/a" : "/m/b"));
    // Params below index 10 are checked by key only; from 10 on, each must share its impl object
    // with the param two back, which has the same key.
    for (size_t i = 2; i < params.size(); ++i) {
        EXPECT_EQ(params[i].key(), i % 2 ? "/m/a" : "/m/b");
        if (i >= 10) {
            EXPECT_EQ(&params[i].impl(), &params[i - 2].impl()) << i;
        }
    }
    // The first result is /m/a, the same state as the last lookup, i = 19.
    const auto all = session->getParams("/");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(&all[0].impl(), &params.back().impl());

    // Reference taken while the session is alive; it must still be usable after the reset below.
    auto& device = *session->impl().messages[0].state.device;
    session.reset();
    device[0] = 42; // the buffers are still there: the parameters own the session
    // get reads the device buffer: /m/a sits at offset 0, so it decodes 42.
    EXPECT_EQ(params.back().get(), ParamValue(42u));
    // After set, all[0] still reads 42, so set does not write the bytes get reads.
    params.back().set(7u);
    EXPECT_EQ(all[0].get(), ParamValue(42u));
}

// Catalogues that break the key rules resolve as a lookup by key does: the first message
// of a key, the first field of a key, and nothing for keys that split elsewhere.
TEST(ParamLookup, IrregularCataloguesResolveLikeSingleLookups) {
    // The first /m has a duplicate /a and a nested /c/d, the second /m repeats its key, and /n has
    // a field without a leading slash and one with an empty key.
    SessionAPI session(sessionOf({
        message("/m", 1, 4,
                {fieldOf("/a", 0, 1, "u"), fieldOf("/a", 1, 1, "u"), fieldOf("/c/d", 2, 1, "u")}),
        message("/m", 2, 4, {fieldOf("/a", 0, 1, "u"), fieldOf("/z", 1, 1, "u")}),
        message("/n", 3, 4, {fieldOf("x", 0, 1, "u"), fieldOf("", 1, 1, "u")}),
    }));
    for (int round = 0; round < 2; ++round) { // before and after the index exists
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(&session.getParam("/m/a").impl().message->view,
                      &session.impl().messages[0].view);
        // The duplicate /a resolves to field 0, not field 1.
        EXPECT_EQ(session.getParam("/m/a").impl().field,
                  &session.impl().messages[0].view.fields[0]);
        EXPECT_EQ(session.getParam("/m/c/d").impl().field,
                  &session.impl().messages[0].view.fields[2]);
        // The empty field key makes "/n" itself a parameter.
        EXPECT_EQ(session.getParam("/n").impl().field, &session.impl().messages[2].view.fields[1]);
        // /z lives only in the second /m, which lookups never reach, so the field search throws
        // out_of_range. Malformed keys throw runtime_error instead.
        EXPECT_THROW(session.getParam("/m/z"), std::out_of_range) << "only the first /m counts";
        // "/nx" would join /n and field "x", but keys must split at a slash.
        EXPECT_THROW(session.getParam("/nx"), std::runtime_error);
        EXPECT_THROW(session.getParam("m/a"), std::runtime_error);
    }
    // getParams builds a key for every field, and the ones from the second /m fail to resolve, so
    // the whole call throws.
    EXPECT_THROW(session.getParams("/"), std::exception)
        << "the keys of the second /m do not resolve, as getParam of each says";
    const auto first = session.getParams("/m/a");
    // Two fields of the first /m and one of the second read "/m/a"; all resolve to field 0 and so
    // share one state.
    ASSERT_EQ(first.size(), 3u) << "every key that reads /m/a, each resolved to the first field";
    EXPECT_EQ(&first[0].impl(), &first[1].impl());
    EXPECT_EQ(&first[0].impl(), &first[2].impl());
}

struct DecodeCase {
    std::string name;
    F field;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class InlineDecode : public ::testing::TestWithParam<DecodeCase> {};

// Every letter, size and bit position that the inline path of get handles or hands on, on
// several byte patterns, against the library's decode.
TEST_P(InlineDecode, MatchesTheCodec) {
    const F field = GetParam().field;
    SessionAPI session(sessionOf({message("/m", 1, 16, {field})}));
    const auto param = session.getParam(std::string("/m") + std::string(field.key));
    auto& device = *session.impl().messages[0].state.device;
    // Seeds 0x00 and 0xFF fill every byte alike. Other seeds add 37 per index, modulo 256, so the
    // bytes differ; seed 0x01 gives 0x01, 0x26, 0x4B.
    for (const uint8_t seed : {0x00, 0xFF, 0x80, 0x5A, 0x01, 0x7F}) {
        for (size_t i = 0; i < device.size(); ++i)
            device[i] = static_cast<uint8_t>(seed + 37 * i * (seed != 0 && seed != 0xFF));
        const ParamValue inline_ = param.get();
        // Reference result: the library's decode over the same span the param reads.
        const ParamValue library = decode(field, param.impl().deviceBytes);
        ASSERT_EQ(inline_.index(), library.index()) << int(seed);
        // Floats are compared bit for bit, because == fails on NaN and treats -0.0 as equal to
        // 0.0.
        if (const auto* f = std::get_if<float>(&library)) {
            uint32_t a, b;
            std::memcpy(&a, f, 4);
            std::memcpy(&b, &std::get<float>(inline_), 4);
            EXPECT_EQ(a, b) << int(seed);
        } else {
            EXPECT_EQ(inline_, library) << int(seed);
        }
    }
}

std::vector<DecodeCase> decodeCases() {
    std::vector<DecodeCase> cases;
    const auto add = [&](std::string name, F f) {
        f.key = "/f";
        cases.push_back({std::move(name), f});
    };
    // Sizes 0, 3, 5 and 8 include ones that some letters do not handle.
    for (uint16_t size : {0, 1, 2, 3, 4, 5, 8}) {
        const auto s = std::to_string(size);
        add("u" + s, fieldOf("", 2, size, "u"));
        add("i" + s, fieldOf("", 2, size, "i"));
        add("f" + s, fieldOf("", 2, size, "f"));
        add("c" + s, fieldOf("", 2, size, "c"));
        // Positions run from 0 past any field's width in bits.
        for (uint8_t pos : {0, 1, 8, 126, 127, 128, 200}) {
            const auto p = std::to_string(pos);
            add("q" + s + "_" + p, fieldOf("", 2, size, "q", Bits{pos, 0}));
            add("p" + s + "_" + p, fieldOf("", 2, size, "p", Bits{pos, 0}));
            add("n" + s + "_" + p, fieldOf("", 2, size, "n", Bits{pos, 0}));
        }
        for (uint8_t pos : {0, 3, 7, 8, 15, 31, 40})
            add("b" + s + "_" + std::to_string(pos), fieldOf("", 2, size, "b", Bits{pos, 0}));
        // Groups that fit, fill 32 bits or run past the field.
        for (auto [pos, width] : {std::pair<uint8_t, uint8_t>{0, 1},
                                  {1, 3},
                                  {4, 12},
                                  {0, 31},
                                  {0, 32},
                                  {1, 31},
                                  {30, 4},
                                  {60, 4},
                                  {0, 40}})
            add("g" + s + "_" + std::to_string(pos) + "_" + std::to_string(width),
                fieldOf("", 2, size, "g", Bits{pos, width}));
    }
    // Letters outside the table take the codec's fallback path.
    add("unknown_letter", fieldOf("", 2, 4, "z"));
    add("empty_type", fieldOf("", 2, 4, ""));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fields, InlineDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return info.param.name; });

// get must raise the same bad_optional_access that decode raises when bits are missing.
TEST(InlineDecodeErrors, BitLettersWithoutBitsRaiseAsTheCodecDoes) {
    for (const char* letter : {"b", "g", "q", "p", "n"}) {
        SessionAPI session(sessionOf({message("/m", 1, 4, {fieldOf("/f", 0, 2, letter)})}));
        EXPECT_THROW(session.getParam("/m/f").get(), std::bad_optional_access) << letter;
    }
}

} // namespace

namespace {

// Renders any alternative with operator<< for failure messages.
std::string valueText(const ParamValue& value) {
    return std::visit(
        [](const auto& v) {
            std::ostringstream os;
            os << v;
            return os.str();
        },
        value);
}

// What set does, inline or in the library, must be what the common writer does: the same
// bytes, or the same error with the bytes left alone, for every letter, with and without
// explicit limits, at the edges of each size.
TEST(InlineEncode, MatchesTheCommonWriter) {
    std::vector<F> fields;
    // Attaches min, max and step; these may use a different alternative than the letter's own.
    const auto limited = [](F f, ParamValue min, ParamValue max, ParamValue step) {
        f.limits = PackedStructView::Limits{std::move(min), std::move(max), std::move(step)};
        return f;
    };
    // Sizes up to 5 include ones that some letters do not handle.
    for (uint16_t size : {0, 1, 2, 3, 4, 5}) {
        fields.push_back(fieldOf("/f", 2, size, "u"));
        fields.push_back(fieldOf("/f", 2, size, "i"));
        fields.push_back(fieldOf("/f", 2, size, "c"));
        fields.push_back(fieldOf("/f", 2, size, "f"));
        for (uint8_t pos : {0, 5, 8, 15, 39})
            fields.push_back(fieldOf("/f", 2, size, "b", Bits{pos, 0}));
        for (auto [pos, width] : {std::pair<uint8_t, uint8_t>{0, 1},
                                  {3, 5},
                                  {4, 12},
                                  {0, 24},
                                  {8, 16},
                                  {1, 31},
                                  {0, 32},
                                  {30, 4}})
            fields.push_back(fieldOf("/f", 2, size, "g", Bits{pos, width}));
        for (const char* letter : {"q", "p", "n"}) {
            for (uint8_t pos : {0, 4, 8, 24, 127, 128})
                fields.push_back(fieldOf("/f", 2, size, letter, Bits{pos, 0}));
            fields.push_back(
                limited(fieldOf("/f", 2, size, letter, Bits{4, 0}), -8.0f, 8.0f, 0.25f));
            fields.push_back(
                limited(fieldOf("/f", 2, size, letter, Bits{4, 0}), -8.0f, 8.0f, 0.0f));
            fields.push_back(limited(fieldOf("/f", 2, size, letter, Bits{4, 0}), 0u, 8u, 1u));
        }
        fields.push_back(limited(fieldOf("/f", 2, size, "u"), 1u, 300u, 1u));
        fields.push_back(
            limited(fieldOf("/f", 2, size, "i"), int32_t{-200}, int32_t{100}, int32_t{1}));
        // Unsigned limits on a signed field.
        fields.push_back(limited(fieldOf("/f", 2, size, "i"), 1u, 300u, 1u));
        fields.push_back(limited(fieldOf("/f", 2, size, "g", Bits{2, 6}), 1u, 40u, 1u));
        fields.push_back(limited(fieldOf("/f", 2, size, "f"), -1.0f, 1.0f, 0.5f));
        fields.push_back(limited(fieldOf("/f", 2, size, "u"), 1u, int32_t{9}, 1u)); // mixed
    }
    // Edge values for one-, two- and four-byte ranges in both signs, float specials and strings
    // both shorter and longer than fields; every value is tried on every field.
    const std::vector<ParamValue> values{ParamValue(true),
                                         ParamValue(false),
                                         ParamValue(0u),
                                         ParamValue(255u),
                                         ParamValue(256u),
                                         ParamValue(65535u),
                                         ParamValue(65536u),
                                         ParamValue(0xFFFFFFFFu),
                                         ParamValue(int32_t{-129}),
                                         ParamValue(int32_t{-128}),
                                         ParamValue(int32_t{127}),
                                         ParamValue(int32_t{128}),
                                         ParamValue(int32_t{-32769}),
                                         ParamValue(int32_t{32767}),
                                         ParamValue(int32_t{-1}),
                                         ParamValue(int32_t{-200}),
                                         ParamValue(1.5f),
                                         ParamValue(0.0f),
                                         ParamValue(-0.0f),
                                         ParamValue(-1.5f),
                                         ParamValue(0.3f),
                                         ParamValue(7.9f),
                                         ParamValue(8.1f),
                                         ParamValue(1e10f),
                                         ParamValue(-1e10f),
                                         ParamValue(std::numeric_limits<float>::quiet_NaN()),
                                         ParamValue(std::numeric_limits<float>::infinity()),
                                         ParamValue(std::string()),
                                         ParamValue(std::string("x")),
                                         ParamValue(std::string("a longer text than most fields"))};
    for (const F& field : fields) {
        // A fresh session per field, so no state carries from one field to the next.
        SessionAPI session(sessionOf({message("/m", 1, 16, {field})}));
        const auto param = session.getParam("/m/f");
        // The local buffer, the one set writes.
        auto& local = *session.impl().messages[0].state.local;
        for (const ParamValue& value : values) {
            // Refilled with 0xA5 for every value, so a zero write, a partial write or a stray
            // write stands out.
            std::fill(local.begin(), local.end(), uint8_t{0xA5});
            std::vector<uint8_t> expected = local;
            std::string expectedError, error;
            try {
                // The param's span lies inside local; applying its offset and size to expected
                // gives the matching bytes of the reference buffer.
                auto span = std::span<uint8_t>(expected).subspan(
                    param.impl().localBytes.data() - local.data(), param.impl().localBytes.size());
                // The common writer, given an explicit span, writes the reference bytes into
                // expected.
                param.impl().set(value, span);
            } catch (const std::bad_variant_access&) {
                // Thrown by std::get in one writer and directly in the other: the texts
                // differ, the error is the same.
                expectedError = "bad variant access";
            } catch (const std::exception& e) {
                expectedError = e.what();
            }
            try {
                // The public set writes into local itself.
                param.set(value);
            } catch (const std::bad_variant_access&) {
                error = "bad variant access";
            } catch (const std::exception& e) {
                error = e.what();
            }
            // Describes the case for failure output.
            const std::string what =
                std::string(field.type) + std::to_string(field.size) + " pos " +
                std::to_string(field.bits ? field.bits->pos : 0) + " width " +
                std::to_string(field.bits ? field.bits->width : 0) +
                (field.limits ? " limited" : "") + " value " + valueText(value);
            // The error text and all 16 bytes must match, so a writer that changes bytes before
            // failing, or writes outside its span, is caught.
            EXPECT_EQ(error, expectedError) << what;
            EXPECT_EQ(local, expected) << what;
        }
    }
}

} // namespace
