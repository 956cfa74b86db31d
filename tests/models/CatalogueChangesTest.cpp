// Between consecutive versions of a model, exactly the parameters listed for that step are
// added, dropped or changed (offset, size, type, bit descriptor or limits); everything else
// stays as it was.

#include "models/CatalogueTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using namespace catalogue_test;
using Keys = std::set<std::string>;

// One transition of one model between two listed versions. The three parameter sets hold full
// keys, meaning message key plus field key. addedMessages holds whole message keys that are new in
// `to`; fields of those messages are left out of the parameter comparison.
struct Step {
    std::string_view model;
    ORV::OrvaneDeviceVersionPair from;
    ORV::OrvaneDeviceVersionPair to;
    Keys added;
    Keys dropped;
    Keys changed;
    Keys addedMessages;
};

// Replaces the first "<n>" in the pattern with each integer from first to last inclusive, so
// callers pass a pattern containing "<n>". For example, each("/a/<n>/b", 0, 1) yields {"/a/0/b",
// "/a/1/b"}. It yields an empty set when first > last.
Keys each(std::string_view pattern, int first, int last) {
    Keys out;
    const auto at = pattern.find("<n>");
    for (int n = first; n <= last; ++n) {
        out.insert(std::string(pattern.substr(0, at)) + std::to_string(n) +
                   std::string(pattern.substr(at + 3)));
    }
    return out;
}

// Union of all parts. Because Keys is a std::set, a key listed in more than one part appears once.
Keys join(std::initializer_list<Keys> parts) {
    Keys out;
    for (const Keys& p : parts) {
        out.insert(p.begin(), p.end());
    }
    return out;
}

// Builds the expected differences. Each loop pushes the same steps for both model names, since the
// paired models list identical changes. A step's `to` need not be the next minor number (1.6 ->
// 1.9, 1.13 -> 2.0). Only the two named versions are compared, so versions in between are never
// checked against each other.
std::vector<Step> steps() {
    std::vector<Step> out;
    for (std::string_view model : {"VexaDelta2", "VexaEpsilon2"}) {
        // Four keys, bands 0 to 3 of xlr1, changed together in the 1.9 -> 1.10 step below.
        const Keys eqGains = each("/input/xlr1/dspfx/equalizer/band/<n>/gain_dB", 0, 3);
        out.push_back({model,
                       {1, 5},
                       {1, 6},
                       {"/input/xlr1/limiter_bypassed", "/output/headphone1/limiter_bypassed"},
                       {"/input/xlr1/clipguard_enabled"},
                       {},
                       {}});
        // Intermediate versions 1.7 and 1.8 are skipped. Anything they changed and 1.9 kept shows
        // up here as a difference from 1.6.
        out.push_back({model,
                       {1, 6},
                       {1, 9},
                       {"/status/setting_store_pending", "/status/suspended_state_active",
                        "/routing/ui_mic_meter/source_select", "/input/xlr1/gain_lock"},
                       {},
                       {},
                       {}});
        // The changed set mixes single keys with the four equalizer gains. join merges them into
        // one set for the comparison.
        out.push_back(
            {model,
             {1, 9},
             {1, 10},
             {"/routing/usb_outputs/limiter_bypassed"},
             {},
             join({{"/status/autosetup_result", "/routing/usb_outputs/source_select"}, eqGains}),
             {}});
        out.push_back(
            {model,
             {1, 10},
             {1, 11},
             {"/status/mic_det_value", "/prod/mic_det_threshold", "/prod/mic_det_disabled"},
             {},
             {},
             {}});
        out.push_back({model,
                       {1, 11},
                       {1, 12},
                       {"/input/xlr1/limiter_mode"},
                       {"/input/xlr1/limiter_bypassed"},
                       {},
                       {}});
        out.push_back(
            {model, {1, 12}, {1, 13}, {"/input/xlr1/mic_detection_disabled"}, {}, {}, {}});
        // The step crosses a major version; order() in the enumeration test and find() look
        // versions up by both numbers.
        out.push_back({model,
                       {1, 13},
                       {2, 0},
                       {"/leds/status_brightness", "/leds/saturix_min", "/leds/saturix_max"},
                       {"/leds/indicator_brightness_bleed"},
                       {},
                       {}});
        out.push_back({model,
                       {2, 0},
                       {2, 1},
                       {"/leds/mute_background_brightness"},
                       {},
                       {"/status/autosetup_progress", "/level/expander/out_level_dB",
                        "/level/compressor/out_level_dB"},
                       {}});
        out.push_back({model, {2, 1}, {2, 2}, {"/leds/volume_select"}, {}, {}, {}});
        out.push_back({model, {2, 2}, {2, 3}, {}, {}, {"/trigger/event"}, {}});
    }
    // Both models share one step list, as in the first loop.
    for (std::string_view model : {"VexaAlpha", "VexaBeta"}) {
        out.push_back(
            {model, {5, 2}, {5, 3}, {"/config/leds_flip", "/config/gain_lock"}, {}, {}, {}});
        out.push_back({model,
                       {5, 3},
                       {5, 4},
                       {},
                       {},
                       {"/version/serial", "/version/touch_signal_thr/lower",
                        "/version/touch_signal_thr/upper"},
                       {}});
    }
    for (std::string_view model : {"VexaDelta", "VexaEpsilon"}) {
        out.push_back({model,
                       {1, 2},
                       {1, 3},
                       {"/config/gr_color/red", "/config/gr_color/green", "/config/gr_color/blue",
                        "/config/gr_enabled", "/config/low_impedance_enabled"},
                       {},
                       {},
                       {}});
        out.push_back({model,
                       {1, 3},
                       {1, 4},
                       {},
                       {},
                       {"/version/serial", "/version/touch_signal_thr/lower",
                        "/version/touch_signal_thr/upper"},
                       {}});
    }
    // VexaBeta2 steps are written out one model at a time. Its 1.1 -> 1.3 step below again spans a
    // skipped version.
    out.push_back({"VexaBeta2",
                   {1, 0},
                   {1, 1},
                   {"/leds/saturix_min", "/leds/saturix_max",
                    "/prod/structureborne_lowcut_cutoff_hz", "/prod/sample_recorder_select"},
                   {"/prod/mic_det_disabled"},
                   {"/prod/mic_select"},
                   {}});
    out.push_back(
        {"VexaBeta2",
         {1, 1},
         {1, 3},
         {"/leds/mute_background_brightness", "/leds/upside_down", "/prod/jack_det_disabled"},
         {},
         {"/input/gain", "/prod/mic_select"},
         {}});
    out.push_back({"VexaBeta2",
                   {1, 3},
                   {1, 4},
                   {},
                   {},
                   {"/status/autosetup_progress", "/input/gain", "/level/expander/out_level_dB",
                    "/level/compressor/out_level_dB", "/trigger/event"},
                   {}});
    out.push_back({"VexaBeta2", {1, 4}, {1, 5}, {"/leds/volume_select"}, {}, {}, {}});

    // Eight keys, bands 0 to 3 of both xlr1 and xlr2, used by the VexaZeta 1.15 -> 1.16 step.
    const Keys eqGains = join({each("/input/xlr1/dspfx/equalizer/band/<n>/gain_dB", 0, 3),
                               each("/input/xlr2/dspfx/equalizer/band/<n>/gain_dB", 0, 3)});
    // Thirteen added keys: five mixer maximizer flags (0 to 4) plus eight limiter flags.
    out.push_back(
        {"VexaZeta",
         {1, 12},
         {1, 13},
         join({each("/routing/mixer/<n>/maximizer_bypassed", 0, 4),
               {"/input/xlr1/limiter_bypassed", "/input/xlr2/limiter_bypassed",
                "/input/line/limiter_bypassed", "/input/usb/limiter_bypassed",
                "/output/headphone1/limiter_bypassed", "/output/headphone2/limiter_bypassed",
                "/output/line/limiter_bypassed", "/output/usb/limiter_bypassed"}}),
         {},
         {},
         {}});
    out.push_back({"VexaZeta", {1, 13}, {1, 14}, {}, {}, {"/status/autosetup_result"}, {}});
    // The only step with new messages. Their fields are excluded from `after`, so the four
    // stand-alone messages do not swell the added set. From here on, withCopies adds stand-alone
    // copies to every expectation that touches a copied message.
    out.push_back({"VexaZeta",
                   {1, 14},
                   {1, 15},
                   {"/status/standalone_isdirty", "/status/setting_store_pending",
                    "/status/suspended_state_active"},
                   {},
                   {},
                   {"/standalone_ducking", "/standalone_routing", "/standalone_input",
                    "/standalone_output"}});
    // Expected added keys here also include "/standalone_routing/usb_outputs/<n>/limiter_bypassed"
    // through withCopies. The dropped usb limiter likewise brings its "/standalone_input" copy,
    // because 1.15 already has that message.
    out.push_back({"VexaZeta",
                   {1, 15},
                   {1, 16},
                   each("/routing/usb_outputs/<n>/limiter_bypassed", 0, 3),
                   {"/input/usb/limiter_bypassed"},
                   join({each("/routing/usb_outputs/<n>/source_select", 0, 3), eqGains}),
                   {}});
    out.push_back({"VexaZeta",
                   {1, 16},
                   {1, 17},
                   join({each("/status/mic_det_value/<n>", 0, 1),
                         each("/prod/mic_det_threshold/<n>", 0, 1),
                         {"/prod/mic_det_disabled"}}),
                   {},
                   {},
                   {}});
    out.push_back({"VexaZeta",
                   {1, 17},
                   {1, 18},
                   {"/input/xlr1/limiter_mode", "/input/xlr2/limiter_mode"},
                   {"/input/xlr1/limiter_bypassed", "/input/xlr2/limiter_bypassed"},
                   {},
                   {}});
    out.push_back({"VexaZeta",
                   {1, 18},
                   {1, 19},
                   {"/input/xlr1/mic_detection_disabled", "/input/xlr2/mic_detection_disabled"},
                   {},
                   join({{"/status/autosetup_progress"},
                         each("/level/expander/<n>/out_level_dB", 0, 1),
                         each("/level/compressor/<n>/out_level_dB", 0, 1)}),
                   {}});
    out.push_back({"VexaZeta", {1, 19}, {1, 20}, {}, {}, {"/trigger/event"}, {}});
    return out;
}

// Linear search of modelTables() by exact model name. An unknown name gives an empty span.
std::span<const KnownApi> apisOf(std::string_view model) {
    for (const ModelTable& t : modelTables()) {
        if (t.model == model) {
            return t.apis;
        }
    }
    return {};
}

// Fingerprint of a field's layout: "offset+size type pos:width limits". For example, offset 4,
// size 2, type u16 with bits at position 3, width 1 gives "4+2 u16 3:1 " followed by limits(f).
// Without bits, the pos:width part is empty. A difference in any part marks the parameter as
// changed.
std::string layoutOf(const PackedStructView::Field& f) {
    std::string s =
        std::to_string(f.offset) + "+" + std::to_string(f.size) + " " + std::string(f.type) + " ";
    if (f.bits) {
        s += std::to_string(f.bits->pos) + ":" + std::to_string(f.bits->width);
    }
    return s + " " + limits(f);
}

// Flattens a catalogue into a map from full key (message key + field key) to layout. Messages
// named in skipMessages contribute nothing. If two messages produced the same full key, the later
// one's layout would win.
std::map<std::string, std::string> parameters(std::span<const PackedStructView> api,
                                              const Keys& skipMessages) {
    std::map<std::string, std::string> out;
    for (const PackedStructView& m : api) {
        if (skipMessages.count(std::string(m.key))) {
            continue;
        }
        for (const PackedStructView::Field& f : m.fields) {
            out[std::string(m.key) + std::string(f.key)] = layoutOf(f);
        }
    }
    return out;
}

// The stored stand-alone copies change together with the messages they copy.
Keys withCopies(const Keys& keys, std::span<const PackedStructView> api) {
    // Starts from the listed keys and adds copies; only the original keys are iterated, so a copy
    // never yields another copy.
    Keys out = keys;
    for (const std::string& k : keys) {
        // For example, "/input/xlr1/limiter_mode" becomes "/standalone_input/xlr1/limiter_mode",
        // but only when api has a "/standalone_input" message. The trailing "/" in the prefix test
        // keeps a key such as "/inputs/x" from matching "/input".
        for (std::string_view copied : {"/routing", "/input", "/output", "/ducking"}) {
            const std::string copy = "/standalone_" + std::string(copied.substr(1));
            if (k.starts_with(std::string(copied) + "/") && message(api, copy)) {
                out.insert(copy + k.substr(copied.size()));
            }
        }
    }
    return out;
}

// Each step's difference is computed and compared in three sets.
TEST(CatalogueChanges, EachVersionChangesExactlyWhatItsStepLists) {
    for (const Step& s : steps()) {
        const std::string name = std::string(s.model) + " " + std::to_string(s.from.major) + "." +
                                 std::to_string(s.from.minor) + " -> " +
                                 std::to_string(s.to.major) + "." + std::to_string(s.to.minor);
        // Labels every failure with the step, e.g. "VexaZeta 1.15 -> 1.16".
        SCOPED_TRACE(name);
        const auto older = find(apisOf(s.model), s.from.major, s.from.minor);
        const auto newer = find(apisOf(s.model), s.to.major, s.to.minor);
        // ASSERT returns from the whole test body, so a missing version also stops every later
        // step from being checked.
        ASSERT_FALSE(older.empty());
        ASSERT_FALSE(newer.empty());

        // Message keys present in newer and absent from older. Messages that disappear are not
        // collected here; their fields appear in the dropped set instead.
        Keys newMessages;
        for (const PackedStructView& m : newer) {
            if (!message(older, m.key)) {
                newMessages.insert(std::string(m.key));
            }
        }
        EXPECT_EQ(newMessages, s.addedMessages);

        const auto before = parameters(older, {});
        // `before` skips nothing, while `after` skips new messages so their fields are not counted
        // as added.
        const auto after = parameters(newer, newMessages);
        Keys added, dropped, changed;
        // A key only in `after` is added. A key in both but with a different layout string is
        // changed.
        for (const auto& [key, layout] : after) {
            const auto it = before.find(key);
            if (it == before.end()) {
                added.insert(key);
            } else if (it->second != layout) {
                changed.insert(key);
            }
        }
        // A key only in `before` is dropped.
        for (const auto& [key, layout] : before) {
            if (!after.count(key)) {
                dropped.insert(key);
            }
        }
        // Copies are looked up in the version where the keys exist: newer for added and changed,
        // and older for dropped, since dropped fields exist only there.
        EXPECT_EQ(added, withCopies(s.added, newer));
        EXPECT_EQ(dropped, withCopies(s.dropped, older));
        EXPECT_EQ(changed, withCopies(s.changed, newer));
    }
}

} // namespace
