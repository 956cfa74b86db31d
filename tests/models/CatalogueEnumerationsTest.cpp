// Enumerations: every variant's entries, and which catalogues carry which variant.

#include "models/CatalogueTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

namespace {

using namespace catalogue_test;
using Entries = std::vector<std::pair<std::string_view, uint32_t>>;

// One variant of an enumeration's entry list. Several variants share a name and differ by number,
// which only labels failures.
struct Variant {
    std::string_view name;
    int number; // 0 for an enumeration with a single variant
    Entries entries;
    // "Model A.B-C.D" ranges over the model's versions, "Model all" every version.
    std::vector<std::string_view> holders;
};

// Appends more to a copy of base. base is taken by value, so shared lists such as result1 stay
// unchanged. Entries are compared as ordered vectors, so appending fixes the position of each new
// entry.
Entries plus(Entries base, const Entries& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Built once, on the first call, as function-local statics and returned by reference. Each
// variant's entries must match the catalogue's entries in the same order, names and values alike.
const std::vector<Variant>& variants() {
    static const Entries result1{
        {"INVALID", 0}, {"OK", 1}, {"LEVEL_TOO_LOW", 2}, {"LEVEL_TOO_HIGH", 3}, {"INPROGRESS", 4}};
    // Six entries: result1's five plus CREST_TOO_LOW = 5. Variant 3 below appends CANCELLED = 6 to
    // it.
    static const Entries result2 = plus(result1, {{"CREST_TOO_LOW", 5}});
    static const Entries fx1{{"PREFX", 0}, {"POSTDSP", 1}, {"POSTVST", 2}};
    static const Entries trigger1{{"NULL", 0}, {"RESET_DEFAULT", 1}, {"XLR1_AUTOGAIN", 2}};
    static const Entries trigger3{{"NULL", 0}, {"RESET_DEFAULT", 1}, {"MIC_AUTOGAIN", 2}};
    static const Entries trigger5{
        {"NULL", 0}, {"RESET_DEFAULT", 1}, {"XLR1_AUTOGAIN", 2}, {"XLR2_AUTOGAIN", 3}};
    // Six entries. Variant 7 adds AUTOGAIN_CANCEL = 6 for seven.
    static const Entries trigger6 = plus(trigger5, {{"STORE_STANDALONE", 4}, {"WAKEUP", 5}});
    // The first sixteen entries shared by routing variants 3 and 4. Values 8 and 11 each belong to
    // two names (USBIN_PREFX/USBIN_POSTDSP, LINEIN_PREFX/LINEIN_POSTDSP), as the catalogues have
    // them.
    static const Entries routingHead{
        {"XLR1_PREFX", 0},     {"XLR1_POSTDSP", 1},    {"XLR1_POSTVST", 2},
        {"XLR1_DUCKING", 3},   {"XLR2_PREFX", 4},      {"XLR2_POSTDSP", 5},
        {"XLR2_POSTVST", 6},   {"XLR2_DUCKING", 7},    {"USBIN_PREFX", 8},
        {"USBIN_POSTDSP", 8},  {"USBIN_POSTVST", 9},   {"USBIN_DUCKING", 10},
        {"LINEIN_PREFX", 11},  {"LINEIN_POSTDSP", 11}, {"LINEIN_POSTVST", 12},
        {"LINEIN_DUCKING", 13}};
    // For any one model version, at most one variant of a name may list it among its holders.
    // Otherwise the test reports "two variants of" that name.
    static const std::vector<Variant> v{
        {"MIC_SETTINGS_T_volume_select_t",
         0,
         {{"MIC", 1}, {"HEADPHONE", 2}, {"MIX", 3}},
         {"VexaAlpha all", "VexaBeta all", "VexaDelta 1.2-1.4", "VexaEpsilon 1.2-1.4"}},
        {"ven_autosetup_result_e", 1, result1, {"VexaZeta 1.12-1.13"}},
        {"ven_autosetup_result_e",
         2,
         result2,
         {"VexaDelta 1.7-1.7", "VexaEpsilon 1.7-1.7", "VexaDelta2 1.6-1.6", "VexaEpsilon2 1.6-1.6",
          "VexaZeta 1.14-1.14"}},
        {"ven_autosetup_result_e",
         3,
         plus(result2, {{"CANCELLED", 6}}),
         {"VexaBeta2 all", "VexaDelta2 1.9-2.3", "VexaEpsilon2 1.9-2.3", "VexaZeta 1.15-1.20"}},
        {"ven_autosetup_lock_e",
         0,
         {{"UNLOCKED", 0}, {"LOCKED_FROMCC", 1}, {"LOCKED_FROMUI", 2}},
         {"VexaDelta 1.7-1.7", "VexaEpsilon 1.7-1.7", "VexaBeta2 all", "VexaDelta2 1.6-2.3",
          "VexaEpsilon2 1.6-2.3", "VexaZeta all"}},
        {"ven_fx_select_e",
         1,
         fx1,
         {"VexaBeta2 all", "VexaDelta 1.7-1.7", "VexaEpsilon 1.7-1.7", "VexaDelta2 1.6-2.3",
          "VexaEpsilon2 1.6-2.3"}},
        {"ven_fx_select_e", 2, plus(fx1, {{"DUCKING", 3}}), {"VexaZeta all"}},
        {"ven_signal_dsp_fx_band_type_e",
         0,
         {{"LOWCUT", 0},
          {"LOWSHELF", 1},
          {"PEAK", 2},
          {"NOTCH", 3},
          {"HIGHSHELF", 4},
          {"HIGHCUT", 5}},
         {"VexaDelta 1.7-1.7", "VexaEpsilon 1.7-1.7", "VexaBeta2 all", "VexaDelta2 1.6-2.3",
          "VexaEpsilon2 1.6-2.3", "VexaZeta all"}},
        {"ven_routing_matrix_source_select_e",
         1,
         {{"XLR1_PREFX", 0},
          {"XLR1_POSTDSP", 1},
          {"XLR1_POSTVST", 2},
          {"MONITOR_MIX", 3},
          {"PC_PLAYBACK", 4}},
         {"VexaDelta 1.7-1.7", "VexaEpsilon 1.7-1.7", "VexaDelta2 1.6-2.3",
          "VexaEpsilon2 1.6-2.3"}},
        {"ven_routing_matrix_source_select_e",
         2,
         {{"MIC_PREFX", 0},
          {"MIC_POSTDSP", 1},
          {"MIC_POSTVST", 2},
          {"MONITOR_MIX", 3},
          {"PC_PLAYBACK", 4}},
         {"VexaBeta2 all"}},
        {"ven_routing_matrix_source_select_e",
         3,
         plus(routingHead, {{"SYSTEM_MIX", 14},    {"SYSTEM_MIX_DUCKING", 15},
                            {"MUSIC_MIX", 16},     {"MUSIC_MIX_DUCKING", 17},
                            {"BROWSER_MIX", 18},   {"BROWSER_MIX_DUCKING", 19},
                            {"VOICECHAT_MIX", 20}, {"VOICECHAT_DUCKING", 21},
                            {"SFX_MIX", 22},       {"SFX_MIX_DUCKING", 23},
                            {"GAME_MIX", 24},      {"GAME_MIX_DUCKING", 25},
                            {"AUX1_MIX", 26},      {"AUX1_MIX_DUCKING", 27},
                            {"AUX2_MIX", 28},      {"AUX2_MIX_DUCKING", 29},
                            {"MONITOR_MIX", 30},   {"MIXER_IN_CHANNEL_COUNT", 30},
                            {"STREAM_MIX", 31},    {"MIXC", 32},
                            {"MIXD", 33},          {"MIXE", 34}}),
         {"VexaZeta 1.12-1.13"}},
        {"ven_routing_matrix_source_select_e",
         4,
         plus(routingHead, {{"SYSTEM", 14},       {"SYSTEM_DUCKING", 15},
                            {"MUSIC", 16},        {"MUSIC_DUCKING", 17},
                            {"BROWSER", 18},      {"BROWSER_DUCKING", 19},
                            {"VOICECHAT", 20},    {"VOICECHAT_DUCKING", 21},
                            {"SFX", 22},          {"SFX_DUCKING", 23},
                            {"GAME", 24},         {"GAME_DUCKING", 25},
                            {"AUX1", 26},         {"AUX1_DUCKING", 27},
                            {"AUX2", 28},         {"AUX2_DUCKING", 29},
                            {"PERSONAL_MIX", 30}, {"MIXER_IN_CHANNEL_COUNT", 30},
                            {"CHAT_MIX", 31},     {"STREAM_MIX", 32},
                            {"RECORD_MIX", 33},   {"AUX_MIX", 34}}),
         {"VexaZeta 1.14-1.20"}},
        {"ven_trigger_e",
         1,
         trigger1,
         {"VexaDelta 1.7-1.7", "VexaEpsilon 1.7-1.7", "VexaDelta2 1.6-2.2",
          "VexaEpsilon2 1.6-2.2"}},
        {"ven_trigger_e",
         2,
         plus(trigger1, {{"AUTOGAIN_CANCEL", 6}}),
         {"VexaDelta2 2.3-2.3", "VexaEpsilon2 2.3-2.3"}},
        {"ven_trigger_e", 3, trigger3, {"VexaBeta2 1.0-1.3"}},
        {"ven_trigger_e", 4, plus(trigger3, {{"AUTOGAIN_CANCEL", 6}}), {"VexaBeta2 1.4-1.5"}},
        {"ven_trigger_e", 5, trigger5, {"VexaZeta 1.12-1.14"}},
        {"ven_trigger_e", 6, trigger6, {"VexaZeta 1.15-1.19"}},
        {"ven_trigger_e", 7, plus(trigger6, {{"AUTOGAIN_CANCEL", 6}}), {"VexaZeta 1.20-1.20"}},
        {"ven_input_xlr_limiter_mode_e",
         1,
         {{"MIC_LIMITER_MODE_ENABLED", 0},
          {"MIC_LIMITER_MODE_BYPASSED", 1},
          {"MIC_LIMITER_MODE_HARDCLIP", 2}},
         {"VexaBeta2 1.0-1.0"}},
        {"ven_input_xlr_limiter_mode_e",
         2,
         {{"ENABLED", 0}, {"BYPASSED", 1}, {"HARDCLIP", 2}},
         {"VexaDelta2 1.12-2.3", "VexaEpsilon2 1.12-2.3", "VexaZeta 1.18-1.20"}},
        {"ven_input_mic_limiter_mode_e",
         0,
         {{"ENABLED", 0}, {"BYPASSED", 1}, {"HARDCLIP", 2}},
         {"VexaBeta2 1.4-1.5"}},
        {"ven_mix_mode_e",
         1,
         {{"ADD_MIC", 0}, {"CROSSFADE_MIC_AND_SYSTEM", 1}},
         {"VexaBeta2 1.4-1.5"}},
        {"ven_mix_mode_e",
         2,
         {{"ADD_XLR", 0}, {"CROSSFADE_XLR_AND_SYSTEM", 1}},
         {"VexaDelta2 2.1-2.3", "VexaEpsilon2 2.1-2.3"}},
        {"ven_volume_select_e",
         0,
         {{"NULL", 0}, {"MICROPHONE", 1}, {"SATURIX", 2}, {"HEADPHONE", 3}, {"MIX", 4}},
         {"VexaBeta2 1.5-1.5", "VexaDelta2 2.2-2.3", "VexaEpsilon2 2.2-2.3"}},
        {"ven_prod_test_mic_select_e",
         1,
         {{"DEFAULT", 0}, {"LOW_GAIN", 1}, {"HIGH_GAIN", 2}, {"BOTH", 3}},
         {"VexaBeta2 1.0-1.0"}},
        {"ven_prod_test_mic_select_e",
         2,
         {{"DEFAULT", 0},
          {"LOW_GAIN", 1},
          {"HIGH_GAIN", 2},
          {"LOW_HIGH_GAIN", 3},
          {"STACKED_ADC", 4},
          {"GAIN", 5},
          {"LOWCUT", 6},
          {"EQ", 7},
          {"LIM", 8}},
         {"VexaBeta2 1.1-1.1"}},
        {"ven_prod_test_mic_select_e",
         3,
         {{"DEFAULT", 0},
          {"LOW_GAIN", 1},
          {"HIGH_GAIN", 2},
          {"LOW_HIGH_GAIN", 3},
          {"LOW_HIGH_GAIN_DC_REMOVED", 4},
          {"STACKED_ADC", 5},
          {"GAIN", 6},
          {"LOWCUT", 7},
          {"EQ", 8},
          {"LIM", 9},
          {"BOOSTED_LOW_HIGH_GAIN", 10},
          {"BOOSTED_LOW_HIGH_GAIN_DC_REMOVED", 11}},
         {"VexaBeta2 1.3-1.5"}},
        {"ven_prod_test_mic_select_e",
         4,
         {{"DEFAULT", 0}, {"LOW_GAIN", 1}, {"MID_GAIN", 2}, {"HIGH_GAIN", 3}},
         {"VexaDelta2 1.11-2.3", "VexaEpsilon2 1.11-2.3", "VexaZeta all"}},
        {"ven_prod_test_sample_recorder_select_e",
         0,
         {{"DEFAULT", 0}, {"STACKED_ADC", 1}, {"GAIN", 2}, {"LOWCUT", 3}, {"EQ", 4}},
         {"VexaBeta2 1.1-1.5"}},
    };
    return v;
}

// Packs major into the high 16 bits and minor into the low ones, so versions compare as numbers.
// 1.20 gives 65556 and 2.0 gives 131072, so 2.0 sorts after 1.20 even though minor 20 > 0.
uint32_t order(ORV::OrvaneDeviceVersionPair v) {
    return (uint32_t{v.major} << 16) | v.minor;
}

// Splits at the first dot: "1.12" gives {1, 12}. std::stoi throws on text that does not start with
// a number; only holder ranges from the table are parsed.
ORV::OrvaneDeviceVersionPair parseVersion(std::string_view text) {
    const auto dot = text.find('.');
    return {static_cast<uint16_t>(std::stoi(std::string(text.substr(0, dot)))),
            static_cast<uint16_t>(std::stoi(std::string(text.substr(dot + 1))))};
}

// True when any holder names the catalogue's model and its range covers the catalogue's version.
bool holds(const Variant& v, const CatalogueRef& c) {
    for (std::string_view h : v.holders) {
        const auto space = h.find(' ');
        // The model name is the text before the first space and must match exactly, so a
        // "VexaDelta2" holder does not apply to VexaDelta.
        if (h.substr(0, space) != c.model) {
            continue;
        }
        const std::string_view range = h.substr(space + 1);
        if (range == "all") {
            return true;
        }
        // Inclusive range. For "VexaZeta 1.15-1.20" and version 1.18, the check is 65551 <= 65554
        // <= 65556, which is true.
        const auto dash = range.find('-');
        const auto lo = parseVersion(range.substr(0, dash));
        const auto hi = parseVersion(range.substr(dash + 1));
        if (order(lo) <= order(c.version) && order(c.version) <= order(hi)) {
            return true;
        }
    }
    return false;
}

// For each catalogue: the enumerations its fields point to are exactly the variants the
// table assigns to it, entry for entry.
TEST(CatalogueEnumerations, EachCatalogueCarriesTheVariantsAssignedToIt) {
    // Each catalogue is checked in both directions: every assigned variant is carried, and nothing
    // unassigned is carried.
    for (const CatalogueRef& c : allCatalogues()) {
        SCOPED_TRACE(c.name());
        // Keyed by enumeration name. emplace keeps the first pointer seen, so further fields using
        // the same enumeration add nothing.
        std::map<std::string_view, const PackedStructView::Enum*> carried;
        for (const PackedStructView& m : c.api) {
            for (const PackedStructView::Field& f : m.fields) {
                if (f.enumeration) {
                    carried.emplace(f.enumeration->name, f.enumeration);
                }
            }
        }
        // Collects the one assigned variant per name; a second match is reported and not stored.
        std::map<std::string_view, const Variant*> expected;
        for (const Variant& v : variants()) {
            if (holds(v, c)) {
                EXPECT_TRUE(expected.emplace(v.name, &v).second) << "two variants of " << v.name;
            }
        }
        for (const auto& [name, variant] : expected) {
            SCOPED_TRACE(std::string(name) + " #" + std::to_string(variant->number));
            const auto it = carried.find(name);
            // ASSERT ends the whole test, so the remaining catalogues go unchecked after this
            // failure.
            ASSERT_NE(it, carried.end()) << "not carried";
            Entries got;
            for (const auto& e : it->second->entries) {
                got.emplace_back(e.name, e.value);
            }
            // The comparison is entry by entry in order, including duplicated values such as the
            // two 8s in the routing variants.
            EXPECT_EQ(got, variant->entries);
        }
        // Fails for any enumeration that a field points to but no holder assigns to this
        // catalogue.
        for (const auto& [name, e] : carried) {
            EXPECT_TRUE(expected.count(name)) << name << " carried but not assigned";
        }
    }
}

TEST(CatalogueEnumerations, Delta2Version23ListsItsEnumerationsOnceInFieldOrder) {
    const auto& enums = ORV::VexaDelta2::APIv2::Minor3::enums;
    const std::vector<std::string_view> expected{"ven_autosetup_result_e",
                                                 "ven_autosetup_lock_e",
                                                 "ven_mix_mode_e",
                                                 "ven_fx_select_e",
                                                 "ven_routing_matrix_source_select_e",
                                                 "ven_input_xlr_limiter_mode_e",
                                                 "ven_signal_dsp_fx_band_type_e",
                                                 "ven_trigger_e",
                                                 "ven_volume_select_e",
                                                 "ven_prod_test_mic_select_e"};
    std::vector<std::string_view> names;
    // Names are taken in array order, which the expected list gives as the order of first use by
    // fields.
    for (const auto& e : enums) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, expected);
    // Fields point into this array, which outlives every session.
    const auto* f = parameter(ORV::VexaDelta2::APIv2::Minor3::api, "/status/autosetup_lock");
    ASSERT_NE(f, nullptr);
    // "/status/autosetup_lock" must point at the second array element, ven_autosetup_lock_e, and
    // not at a copy of it.
    EXPECT_EQ(f->enumeration, &enums[1]);
    // VexaEpsilon2 2.3 uses the same array object, compared by address.
    EXPECT_EQ(&ORV::VexaEpsilon2::APIv2::Minor3::enums, &enums);
}

// Names are found by value, first entry first; shared values are part of the tables.
TEST(CatalogueEnumerations, SharedValuesResolveToTheFirstEntry) {
    const auto* f =
        parameter(ORV::VexaZeta::APIv1::Minor20::api, "/routing/hw_outputs/0/source_select");
    ASSERT_TRUE(f && f->enumeration);
    // Returns the first entry whose value matches, or an empty view when no entry has that value.
    const auto nameOf = [&](uint32_t value) {
        for (const auto& e : f->enumeration->entries) {
            if (e.value == value) {
                return e.name;
            }
        }
        return std::string_view{};
    };
    // 8 is shared by USBIN_PREFX and USBIN_POSTDSP, and the earlier entry wins. Value 11 works the
    // same way.
    EXPECT_EQ(nameOf(8), "USBIN_PREFX");
    EXPECT_EQ(nameOf(11), "LINEIN_PREFX");
    // In variant 4, held by VexaZeta 1.14-1.20, PERSONAL_MIX precedes MIXER_IN_CHANNEL_COUNT, and
    // both are 30.
    EXPECT_EQ(nameOf(30), "PERSONAL_MIX");
    // A search by name still finds MIXER_IN_CHANNEL_COUNT with value 30, so the entry is present
    // even though a lookup by value never returns it.
    const auto count =
        std::find_if(f->enumeration->entries.begin(), f->enumeration->entries.end(),
                     [](const auto& e) { return e.name == "MIXER_IN_CHANNEL_COUNT"; });
    ASSERT_NE(count, f->enumeration->entries.end());
    EXPECT_EQ(count->value, 30u);
}

} // namespace
