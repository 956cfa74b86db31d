// The catalogues whose layouts are published in full, compared field by field: VexaDelta2
// and VexaEpsilon2 2.3, and the second-generation "/version" in every catalogue that has it.

#include "models/CatalogueTestSupport.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace catalogue_test;

// Checks the catalogues' message tables, which are arrays of PackedStructView, against expected
// layouts written out in this file. A full layout is an ExpectedMessage record holding
// ExpectedField rows. expectMessage walks a catalogue message and its record side by side, so the
// header values and the place of every field in the list must both match. Other tests look up
// single messages or fields through the support helpers message, field and parameter and check
// only the columns they fill, or they compare only the ordered key lists. The three full tables
// are each built once into a function-local static and returned by reference, so the string_views
// they hold point at literals or at static storage.
struct ExpectedField {
    // Field key relative to its message, such as "/xlr1/gain"; it is compared exactly, so the
    // leading slash and the case matter.
    std::string_view key;
    // Byte offset inside the message payload; fields packed into one byte or word share it and are
    // told apart by pos.
    uint16_t offset;
    // Size in bytes; for a bit field this is the size of the byte or word that contains it, e.g. 2
    // for the flag word of /input/xlr1.
    uint16_t size;
    // One letter, compared against the catalogue's type string as a one-character string_view.
    char type;
    int pos;   // bit, first bit or fraction bits; -1 when the letter has none
    int width; // bit count of a g field, else 0
    // Expected text of the limits() helper, written as min..max/step with an f suffix on
    // fractional values; empty when the field has no limits.
    std::string_view limits;
    // Name of the enumeration the field refers to, or empty when it has none.
    std::string_view enumeration;
    // Expected description text, compared in full even when it is empty.
    std::string_view description;
};

struct ExpectedMessage {
    std::string_view key;
    // Message id; ids need not follow list order, e.g. /status is 6 and /routing, listed after it,
    // is 1.
    uint8_t id;
    // /trigger and /proddata are the write-only messages in the VexaDelta2 table.
    bool readable;
    bool writable;
    // Payload size in bytes; in these tables it equals the last field's offset plus its size, e.g.
    // /input 37 + 1 = 38, with any gaps counted in.
    std::size_t size;
    // Compared with PackedStructView::tick; false for /proddata, /prod and /version.
    bool tick;
    // Fields in catalogue order, which is not byte or bit order: in /input, /xlr1/mute (bit 0) is
    // followed by /xlr1/gain_lock (bit 10).
    std::vector<ExpectedField> fields;
};

// apiMajor is passed apart from the record so that one record, like the /version one, can be
// checked against catalogues of different major versions. Each SCOPED_TRACE adds the message key,
// and then the field key, to every failure report below it.
void expectMessage(const PackedStructView& m, const ExpectedMessage& e, uint8_t apiMajor) {
    SCOPED_TRACE(std::string(e.key));
    EXPECT_EQ(m.key, e.key);
    EXPECT_EQ(m.messageId, e.id);
    EXPECT_EQ(m.readable, e.readable);
    EXPECT_EQ(m.writable, e.writable);
    EXPECT_EQ(m.apiMajorVersion, apiMajor);
    EXPECT_EQ(m.size, e.size);
    EXPECT_EQ(m.tick, e.tick);
    // ASSERT_EQ returns from this helper on a count mismatch, so the index loop never reads past
    // either list; the calling test keeps running.
    ASSERT_EQ(m.fields.size(), e.fields.size());
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
        const PackedStructView::Field& f = m.fields[i];
        const ExpectedField& x = e.fields[i];
        SCOPED_TRACE(std::string(x.key));
        EXPECT_EQ(f.key, x.key);
        EXPECT_EQ(f.offset, x.offset);
        EXPECT_EQ(f.size, x.size);
        // Catalogue types are strings, so the expected char is wrapped as a one-character view to
        // compare directly.
        EXPECT_EQ(f.type, std::string_view(&x.type, 1));
        // pos -1 means the field must have no bit descriptor at all; any other value needs one
        // with the same pos and width, so a 'b' row demands width 0.
        if (x.pos < 0) {
            EXPECT_FALSE(f.bits.has_value());
        } else {
            // ASSERT_TRUE returns from the helper, which skips the remaining fields of this
            // message when one descriptor is missing.
            ASSERT_TRUE(f.bits.has_value());
            EXPECT_EQ(f.bits->pos, x.pos);
            EXPECT_EQ(f.bits->width, x.width);
        }
        EXPECT_EQ(limits(f), x.limits);
        // A missing enumeration compares as an empty name, so rows holding "" demand that no
        // enumeration be attached.
        EXPECT_EQ(f.enumeration ? f.enumeration->name : std::string_view{}, x.enumeration);
        EXPECT_EQ(f.description, x.description);
    }
}

// clang-format off
const std::vector<ExpectedMessage>& delta2v23() {
    // The five eq texts are repeated by every equalizer band row, and all of them name the XLR1
    // input whatever the band index in the key.
    static const std::string_view eqType = "XLR1 input equalizer band type";
    static const std::string_view eqOn = "XLR1 input equalizer band enabled";
    static const std::string_view eqGain = "XLR1 input equalizer band gain in dB";
    static const std::string_view eqFreq = "XLR1 input equalizer band frequency in Hz";
    static const std::string_view eqQ = "XLR1 input equalizer band log10 of the quality parameter (-1,0,-1) corresponds to (0.1,1,10)";
    // Enumeration shared by the four band type fields.
    static const std::string_view band = "ven_signal_dsp_fx_band_type_e";
    // Limits of the level meters and of the attenuation readouts; their 0.25 step matches the 2
    // fraction bits of those 'n' and 'p' rows.
    static const std::string_view meter = "-60f..0f/0.25f";
    static const std::string_view atten = "0f..60f/0.25f";
    // Messages are listed in catalogue order, not id order, because the test pairs them by index.
    // In every p, q and n row the limits step is 2 to the minus pos: crossfade p/1 steps 0.5,
    // expander ratio p/4 steps 0.0625, quality q/6 steps 0.015625. Bit fields share their byte:
    // /routing offset 4 holds source_select in bits 0-1 (g, pos 0, width 2) and limiter_bypassed
    // in bit 2. Each equalizer band takes five bytes, starting at 18, 23, 28 and 33.
    static const std::vector<ExpectedMessage> m{
        {"/status", 6, true, false, 17, true, {
            {"/xlr1_connected", 0, 1, 'b', 0, 0, "", "", "XLR Mic 1 is connected"},
            {"/headphone1_connected", 0, 1, 'b', 1, 0, "", "", "Headphone 1 connected"},
            {"/xlr1_clipping_counter", 1, 2, 'u', -1, 0, "", "", "Number of ADC clipping events at the XLR1 input. Use hasChanged() to detect clipping."},
            {"/autosetup_result", 3, 1, 'u', -1, 0, "0..6/1", "ven_autosetup_result_e", "Autosetup result:"},
            {"/autosetup_lock", 4, 1, 'u', -1, 0, "0..2/1", "ven_autosetup_lock_e", "Autosetup lock state"},
            {"/autosetup_progress", 5, 1, 'u', -1, 0, "0..100/1", "", "Autosetup progress in percent."},
            {"/autosetup_eventid", 6, 4, 'u', -1, 0, "", "", "Autosetup event ID (same as /trigger/id)"},
            {"/sample_rate_hz", 10, 4, 'u', -1, 0, "", "", "sample rate in Hertz"},
            {"/setting_store_pending", 14, 1, 'b', 0, 0, "", "", "Settings store to the persistent memory is pending."},
            {"/suspended_state_active", 14, 1, 'b', 1, 0, "", "", "Suspended state is active. true means a faulty state and a manual wake-up needs to be performed by setting_store_pending /trigger/event=VEN_TRIGGER_WAKEUP"},
            {"/mic_det_value", 15, 2, 'u', -1, 0, "", "", "Current microphone detection signal"},
        }},
        {"/routing", 1, true, true, 6, true, {
            {"/mixer/crossfade", 0, 1, 'p', 1, 0, "0f..100f/0.5f", "", "Mixer input Mixer crossfade in %"},
            {"/mixer/mode", 1, 1, 'b', 0, 0, "", "ven_mix_mode_e", "Mixer input Mixer crossfade mode"},
            {"/mixer_inputs/source_select", 2, 1, 'u', -1, 0, "0..2/1", "ven_fx_select_e", "Mixer input source select:"},
            {"/hw_outputs/source_select", 3, 1, 'u', -1, 0, "0..4/1", "ven_routing_matrix_source_select_e", "HW audio output source select: 0 - XLR pre 1 - XLR post 2 - XLR VST 3 - Monitor Mix, 4 - Playback"},
            {"/usb_outputs/source_select", 4, 1, 'g', 0, 2, "0..2/1", "ven_fx_select_e", "USB audio output source select:"},
            {"/usb_outputs/limiter_bypassed", 4, 1, 'b', 2, 0, "", "", "USB audio output limiter bypassed"},
            {"/ui_mic_meter/source_select", 5, 1, 'u', -1, 0, "0..2/1", "ven_fx_select_e", "Signal for intput meter on local UI source select:"},
        }},
        {"/input", 4, true, true, 38, true, {
            {"/xlr1/gain", 0, 1, 'i', -1, 0, "0..80/1", "", "XLR1 input gain in dB"},
            {"/xlr1/mute", 1, 2, 'b', 0, 0, "", "", "XLR1 input mute"},
            {"/xlr1/gain_lock", 1, 2, 'b', 10, 0, "", "", "XLR1 input gain lock is enabled"},
            {"/xlr1/vst_enabled", 1, 2, 'b', 3, 0, "", "", "XLR1 input vst insert is enabled"},
            {"/xlr1/limiter_mode", 1, 2, 'g', 11, 2, "0..2/1", "ven_input_xlr_limiter_mode_e", "XLR1 input limiter mode"},
            {"/xlr1/lowcut_enabled", 1, 2, 'b', 4, 0, "", "", "XLR1 input lowcut is enabled"},
            {"/xlr1/phantom_enabled", 1, 2, 'b', 1, 0, "", "", "XLR1 input phantom power is enabled"},
            {"/xlr1/expander_enabled", 1, 2, 'b', 5, 0, "", "", "XLR1 input expander is enabled"},
            {"/xlr1/equalizer_enabled", 1, 2, 'b', 8, 0, "", "", "XLR1 input equalizer is enabled"},
            {"/xlr1/compressor_enabled", 1, 2, 'b', 7, 0, "", "", "XLR1 input compressor is enabled"},
            {"/xlr1/saturix_enabled", 1, 2, 'b', 6, 0, "", "", "XLR1 input saturix is enabled"},
            {"/xlr1/mic_detection_disabled", 1, 2, 'b', 13, 0, "", "", "XLR1 input microphone detection is disabled"},
            {"/xlr1/sample_recorder_enabled", 1, 2, 'b', 2, 0, "", "", "XLR1 input sample recorder is enabled"},
            {"/xlr1/dspfx/expander/threshold_dB", 3, 1, 'i', -1, 0, "-60..-1/1", "", "XLR1 input expander threshold in dB"},
            {"/xlr1/dspfx/expander/ratio", 4, 1, 'p', 4, 0, "1f..3f/0.0625f", "", "XLR1 input expander ratio"},
            {"/xlr1/dspfx/expander/attack_ms", 5, 2, 'u', -1, 0, "1..200/1", "", "XLR1 input expander attack time in ms"},
            {"/xlr1/dspfx/expander/release_ms", 7, 2, 'u', -1, 0, "10..1000/1", "", "XLR1 input expander release time in ms"},
            {"/xlr1/dspfx/expander/max_reduction_dB", 9, 1, 'u', -1, 0, "0..60/1", "", "XLR1 input expander maximum reduction in dB"},
            {"/xlr1/dspfx/saturix/knob", 10, 1, 'u', -1, 0, "0..100/1", "", "XLR1 input saturix effect strength in percent"},
            {"/xlr1/dspfx/compressor/threshold_dB", 11, 1, 'i', -1, 0, "-60..-1/1", "", "XLR1 input compressor threshold in dB"},
            {"/xlr1/dspfx/compressor/ratio", 12, 1, 'u', -1, 0, "1..20/1", "", "XLR1 input compressor ratio"},
            {"/xlr1/dspfx/compressor/attack_ms", 13, 2, 'u', -1, 0, "1..300/1", "", "XLR1 input compressor attack time in"},
            {"/xlr1/dspfx/compressor/release_ms", 15, 2, 'u', -1, 0, "50..1000/1", "", "XLR1 input compressor release time in ms"},
            {"/xlr1/dspfx/compressor/makeup_gain_dB", 17, 1, 'u', -1, 0, "0..20/1", "", "XLR1 input compressor makeup gain in dB"},
            {"/xlr1/dspfx/equalizer/band/0/type", 18, 1, 'g', 1, 3, "0..5/1", band, eqType},
            {"/xlr1/dspfx/equalizer/band/0/enabled", 18, 1, 'b', 0, 0, "", "", eqOn},
            {"/xlr1/dspfx/equalizer/band/0/gain_dB", 19, 1, 'q', 2, 0, "-20f..20f/0.25f", "", eqGain},
            {"/xlr1/dspfx/equalizer/band/0/frequency_Hz", 20, 2, 'u', -1, 0, "20..20000/1", "", eqFreq},
            {"/xlr1/dspfx/equalizer/band/0/quality_log10", 22, 1, 'q', 6, 0, "-1f..1f/0.015625f", "", eqQ},
            {"/xlr1/dspfx/equalizer/band/1/type", 23, 1, 'g', 1, 3, "0..5/1", band, eqType},
            {"/xlr1/dspfx/equalizer/band/1/enabled", 23, 1, 'b', 0, 0, "", "", eqOn},
            {"/xlr1/dspfx/equalizer/band/1/gain_dB", 24, 1, 'q', 2, 0, "-20f..20f/0.25f", "", eqGain},
            {"/xlr1/dspfx/equalizer/band/1/frequency_Hz", 25, 2, 'u', -1, 0, "20..20000/1", "", eqFreq},
            {"/xlr1/dspfx/equalizer/band/1/quality_log10", 27, 1, 'q', 6, 0, "-1f..1f/0.015625f", "", eqQ},
            {"/xlr1/dspfx/equalizer/band/2/type", 28, 1, 'g', 1, 3, "0..5/1", band, eqType},
            {"/xlr1/dspfx/equalizer/band/2/enabled", 28, 1, 'b', 0, 0, "", "", eqOn},
            {"/xlr1/dspfx/equalizer/band/2/gain_dB", 29, 1, 'q', 2, 0, "-20f..20f/0.25f", "", eqGain},
            {"/xlr1/dspfx/equalizer/band/2/frequency_Hz", 30, 2, 'u', -1, 0, "20..20000/1", "", eqFreq},
            {"/xlr1/dspfx/equalizer/band/2/quality_log10", 32, 1, 'q', 6, 0, "-1f..1f/0.015625f", "", eqQ},
            {"/xlr1/dspfx/equalizer/band/3/type", 33, 1, 'g', 1, 3, "0..5/1", band, eqType},
            {"/xlr1/dspfx/equalizer/band/3/enabled", 33, 1, 'b', 0, 0, "", "", eqOn},
            {"/xlr1/dspfx/equalizer/band/3/gain_dB", 34, 1, 'q', 2, 0, "-20f..20f/0.25f", "", eqGain},
            {"/xlr1/dspfx/equalizer/band/3/frequency_Hz", 35, 2, 'u', -1, 0, "20..20000/1", "", eqFreq},
            {"/xlr1/dspfx/equalizer/band/3/quality_log10", 37, 1, 'q', 6, 0, "-1f..1f/0.015625f", "", eqQ},
        }},
        {"/output", 5, true, true, 2, true, {
            {"/headphone1/volume", 0, 1, 'n', 2, 0, meter, "", "Headphone output volume in dB"},
            {"/headphone1/mute", 1, 1, 'b', 0, 0, "", "", "Headphone output mute"},
            {"/headphone1/hiz_enabled", 1, 1, 'b', 1, 0, "", "", "Headphone output high-impedance mode enable"},
            {"/headphone1/limiter_bypassed", 1, 1, 'b', 2, 0, "", "", "Headphone limiter bypass"},
        }},
        {"/level", 2, true, false, 21, true, {
            {"/hw_input/level/0", 0, 1, 'n', 2, 0, meter, "", "HW audio input level in dB 0 ( left )"},
            {"/hw_input/level/1", 1, 1, 'n', 2, 0, meter, "", "HW audio input level in dB 1 ( right )"},
            {"/hw_output/level/0", 2, 1, 'n', 2, 0, meter, "", "HW audio output level in dB 0 ( left )"},
            {"/hw_output/level/1", 3, 1, 'n', 2, 0, meter, "", "HW audio output level in dB 1 ( right )"},
            {"/usb_host_recording/level/0", 4, 1, 'n', 2, 0, meter, "", "USB host recording level in dB 0 ( left )"},
            {"/usb_host_recording/level/1", 5, 1, 'n', 2, 0, meter, "", "USB host recording level in dB 1 ( right )"},
            {"/usb_host_playback/level/0", 6, 1, 'n', 2, 0, meter, "", "USB host playback level in dB 0 ( left )"},
            {"/usb_host_playback/level/1", 7, 1, 'n', 2, 0, meter, "", "USB host playback level in dB 1 ( right )"},
            {"/expander/attenuation_dB", 8, 1, 'p', 2, 0, atten, "", "Expander attenuation in dB"},
            {"/expander/key_level_dB", 9, 1, 'n', 2, 0, meter, "", "Expander key signal level in dB"},
            {"/expander/out_level_dB", 10, 1, 'n', 2, 0, meter, "", "Expander output level in dB"},
            {"/compressor/attenuation_dB", 11, 1, 'p', 2, 0, atten, "", "Compressor attenuation in dB"},
            {"/compressor/key_level_dB", 12, 1, 'n', 2, 0, meter, "", "Compressor key signal level in dB"},
            {"/compressor/out_level_dB", 13, 1, 'n', 2, 0, meter, "", "Compressor output level in dB"},
            {"/saturix/attenuation_dB", 14, 1, 'p', 2, 0, atten, "", "Saturix attenuation in dB"},
            {"/post_dsp/level/0", 15, 1, 'n', 2, 0, meter, "", "post dsp level in dB 0 ( left )"},
            {"/post_dsp/level/1", 16, 1, 'n', 2, 0, meter, "", "post dsp level in dB 1 ( right )"},
            {"/post_vst/level/0", 17, 1, 'n', 2, 0, meter, "", "post vst level in dB 0 ( left )"},
            {"/post_vst/level/1", 18, 1, 'n', 2, 0, meter, "", "post vst level in dB 1 ( right )"},
            {"/moninor_mix/level/0", 19, 1, 'n', 2, 0, meter, "", "monitor mixer level in dB 0 ( left )"},
            {"/moninor_mix/level/1", 20, 1, 'n', 2, 0, meter, "", "monitor mixer level in dB 1 ( right )"},
        }},
        {"/trigger", 3, false, true, 12, true, {
            {"/event", 0, 4, 'u', -1, 0, "1..6/1", "ven_trigger_e", "Event to trigger."},
            {"/id", 4, 4, 'u', -1, 0, "", "", "ID of the event. See /status/autosetup_eventid"},
            {"/duration", 8, 4, 'u', -1, 0, "", "", "Duration in the multiples of 10ms"},
        }},
        {"/proddata", 24, false, true, 24, false, {
            {"/passcode", 0, 6, 'c', -1, 0, "", "", "Passcode for the production data."},
            {"/sn", 6, 18, 'c', -1, 0, "", "", "Serial number to be written."},
        }},
        {"/leds", 22, true, true, 61, true, {
            {"/indicator_brightness_main", 0, 1, 'u', -1, 0, "0..255/1", "", "Indicator brightness"},
            {"/status_brightness", 1, 1, 'u', -1, 0, "0..255/1", "", "Status LEDS brithness"},
            {"/background_brightness", 2, 1, 'u', -1, 0, "0..255/1", "", "background brightness"},
            {"/mute_background", 3, 4, 'u', -1, 0, "", "", "mute background color in WRGB HINT: colorpicker"},
            {"/gain_reduction_value_indicator", 7, 4, 'u', -1, 0, "", "", "gain reduction indicator color in WRGB HINT: colorpicker"},
            {"/gain_value_indicator", 11, 4, 'u', -1, 0, "", "", "mic gain indicator color in WRGB HINT: colorpicker"},
            {"/gain_meter_background", 15, 4, 'u', -1, 0, "", "", "mic peak meter color in WRGB HINT: colorpicker"},
            {"/headphone_value_indicator", 19, 4, 'u', -1, 0, "", "", "headphone level indicator color in WRGB HINT: colorpicker"},
            {"/headphone_meter_background", 23, 4, 'u', -1, 0, "", "", "headphone peak meter color in WRGB HINT: colorpicker"},
            {"/mix_value_indicator", 27, 4, 'u', -1, 0, "", "", "mix indicator color in WRGB HINT: colorpicker"},
            {"/mix_background", 31, 4, 'u', -1, 0, "", "", "mix background color in WRGB HINT: colorpicker"},
            {"/saturix_value_indicator", 35, 4, 'u', -1, 0, "", "", "saturix indicator color in WRGB HINT: colorpicker"},
            {"/autogain_process_background", 39, 4, 'u', -1, 0, "", "", "autogain in progress color in WRGB HINT: colorpicker"},
            {"/autogain_success_background", 43, 4, 'u', -1, 0, "", "", "autogain success color in WRGB HINT: colorpicker"},
            {"/autogain_failure_background", 47, 4, 'u', -1, 0, "", "", "autogain infailure color in WRGB HINT: colorpicker"},
            {"/saturix_min", 51, 4, 'u', -1, 0, "", "", "saturix min indicator color in WRGB HINT: colorpicker"},
            {"/saturix_max", 55, 4, 'u', -1, 0, "", "", "saturix max indicator color in WRGB HINT: colorpicker"},
            {"/mute_background_brightness", 59, 1, 'u', -1, 0, "0..255/1", "", "mute background brightness"},
            {"/volume_select", 60, 1, 'g', 0, 3, "0..4/1", "ven_volume_select_e", "Knob volume control select"},
        }},
        {"/prod", 23, true, true, 5, false, {
            {"/mic_select", 0, 1, 'u', -1, 0, "0..3/1", "ven_prod_test_mic_select_e", "Mic signal selection"},
            {"/ui_select", 1, 1, 'u', -1, 0, "0..5/1", "", "UI state selection: default, all-dark, all-white, all-red, all-green, all-blue"},
            {"/mic_det_threshold", 2, 2, 'u', -1, 0, "0..10000/1", "", "Microphone detection threshold for"},
            {"/mic_det_disabled", 4, 1, 'b', 0, 0, "", "", "Disable microphone detection"},
        }},
    };
    // Built on the first call and reused for both catalogues in the first test.
    return m;
}

// The second-generation /version record: id 0, read-only, 117 bytes ending with the 64-byte /note
// at offset 53.
const ExpectedMessage& secondGenerationVersion() {
    // Each of these descriptions is repeated by every part of its version group.
    static const std::string_view hw = "HW version, same as bcdDevice";
    static const std::string_view fw = "FW version, different from bcdDevice";
    static const std::string_view bl = "BL version, different from bcdDevice in the bl mode";
    // Version parts are single bytes except build (4 bytes) and commit (8 characters); the bl
    // group repeats the fw layout 15 bytes later, e.g. /fw/build at 8 and /bl/build at 23.
    static const ExpectedMessage m{"/version", 0, true, false, 117, false, {
        {"/api/major", 0, 1, 'u', -1, 0, "", "", "API version"},
        {"/api/minor", 1, 1, 'u', -1, 0, "", "", "API version"},
        {"/hw/major", 2, 1, 'u', -1, 0, "", "", hw},
        {"/hw/minor", 3, 1, 'u', -1, 0, "", "", hw},
        {"/hw/patch", 4, 1, 'u', -1, 0, "", "", hw},
        {"/fw/major", 5, 1, 'u', -1, 0, "", "", fw},
        {"/fw/minor", 6, 1, 'u', -1, 0, "", "", fw},
        {"/fw/patch", 7, 1, 'u', -1, 0, "", "", fw},
        {"/fw/build", 8, 4, 'u', -1, 0, "", "", fw},
        {"/fw/commit", 12, 8, 'c', -1, 0, "", "", fw},
        {"/bl/major", 20, 1, 'u', -1, 0, "", "", bl},
        {"/bl/minor", 21, 1, 'u', -1, 0, "", "", bl},
        {"/bl/patch", 22, 1, 'u', -1, 0, "", "", bl},
        {"/bl/build", 23, 4, 'u', -1, 0, "", "", bl},
        {"/bl/commit", 27, 8, 'c', -1, 0, "", "", bl},
        {"/serial", 35, 18, 'c', -1, 0, "", "", "Serial number, same as iSerialNumber"},
        {"/note", 53, 64, 'c', -1, 0, "", "", ""},
    }};
    return m;
}
// clang-format on

TEST(CatalogueReference, Delta2AndEpsilon2Version23MatchThePublishedLayout) {
    // Both 2.3 catalogues are checked against the same VexaDelta2 table, so any difference between
    // the two devices at this version fails here.
    for (auto api : {std::span<const PackedStructView>(ORV::VexaDelta2::APIv2::Minor3::api),
                     std::span<const PackedStructView>(ORV::VexaEpsilon2::APIv2::Minor3::api)}) {
        const auto& expected = delta2v23();
        // Nine listed messages plus /version, which must come last. The ASSERT ends the whole
        // test, so a length mismatch in the first catalogue leaves the second one unchecked.
        ASSERT_EQ(api.size(), expected.size() + 1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Messages are paired by index, so the catalogue must keep the table's order.
            expectMessage(api[i], expected[i], 2);
        }
        // Once the size check has passed, api.back() is the tenth entry.
        expectMessage(api.back(), secondGenerationVersion(), 2);
    }
}

TEST(CatalogueReference, EverySecondGenerationCatalogueCarriesTheSameVersionMessage) {
    // Each entry from allCatalogues() gives its message list, its version and a name for the
    // trace.
    for (const CatalogueRef& c : allCatalogues()) {
        // Any catalogue with a /config message is skipped, not checked, because its /version
        // follows a different layout.
        if (message(c.api, "/config") != nullptr) {
            continue; // first-generation layout
        }
        SCOPED_TRACE(c.name());
        const PackedStructView* m = message(c.api, "/version");
        // The ASSERT stops the test at the first second-generation catalogue that has no /version.
        ASSERT_NE(m, nullptr);
        // The expected major comes from the catalogue's own version, so the single record serves
        // every major.
        expectMessage(*m, secondGenerationVersion(), static_cast<uint8_t>(c.version.major));
    }
}

// clang-format off
const ExpectedMessage& gammaConfig() {
    // The q fields here have 8 fraction bits but coarser steps, 0.5 and 5, so the step is not 2 to
    // the minus pos as in the VexaDelta2 table. Offsets leave gaps: input_gain ends before byte 2
    // and input_mute sits at 4, yet size 19 counts up to /writeflash at 18.
    static const ExpectedMessage m{"/config", 0, true, true, 19, true, {
        {"/input_gain", 0, 2, 'q', 8, 0, "0f..40f/0.5f", "", "Microphone gain in dB"},
        {"/input_mute", 4, 1, 'b', 0, 0, "", "", "Microphone mute"},
        {"/lowcut_enable", 6, 1, 'b', 0, 0, "", "", "Low-cut filter enable"},
        {"/headphone_volume", 7, 2, 'q', 8, 0, "-60f..0f/0.5f", "", "Headphone output in dB"},
        {"/headphone_mute", 9, 1, 'b', 0, 0, "", "", "Headphone output mute"},
        {"/direct_monitor", 10, 2, 'q', 8, 0, "0f..100f/5f", "", "Direct monitoring/playback mix in percent"},
        {"/all_leds_off", 13, 1, 'b', 0, 0, "", "", "All LEDs are off"},
        {"/leds_flip", 14, 1, 'b', 0, 0, "", "", "Reverse the direction of LEDs and knob to use when mic is used upside down (e.g., on a boom arm)."},
        {"/gain_lock", 15, 1, 'b', 0, 0, "", "", "Ignore input volume change (SET_CUR) requests sent from the OS."},
        {"/brightnessWhite", 16, 1, 'u', -1, 0, "", "", ""},
        {"/brightnessRed", 17, 1, 'u', -1, 0, "", "", ""},
        {"/writeflash", 18, 1, 'u', -1, 0, "", "", ""},
    }};
    return m;
}
// clang-format on

TEST(CatalogueReference, GammaHasOneConfigMessageAtVersionZero) {
    // The VexaGamma catalogue exists only as API version 0.0.
    const auto& api = ORV::VexaGamma::APIv0::Minor0::api;
    // Exactly one message; the ASSERT keeps api[0] from being read on an empty list.
    ASSERT_EQ(api.size(), 1u);
    expectMessage(api[0], gammaConfig(), 0);
}

// The parts of the first-generation layouts that are published. -1 marks what the tables
// leave open; an empty description is not checked.
TEST(CatalogueReference, FirstGenerationFieldsSitWherePublished) {
    // offset and size take -1 to skip that check. pos is always compared, and -1 there requires
    // that no bit descriptor exist; width is not checked. An empty description skips that check,
    // but empty limits and enumeration are still compared.
    struct Case {
        std::span<const PackedStructView> api;
        std::string_view message;
        std::string_view key;
        int offset;
        int size;
        char type;
        int pos;
        std::string_view limits;
        std::string_view enumeration;
        std::string_view description;
    };
    using namespace ORV;
    // alpha54 and delta14 are reused across the cases and in the major-version checks at the end.
    const std::span<const PackedStructView> alpha54 = VexaAlpha::APIv5::Minor4::api;
    const std::span<const PackedStructView> delta14 = VexaDelta::APIv1::Minor4::api;
    // Enumeration name shared by both /volume_select rows.
    const std::string_view volumeSelect = "MIC_SETTINGS_T_volume_select_t";
    // clang-format off
    const std::vector<Case> cases{
        {alpha54, "/config", "/input_gain", 0, 2, 'q', 8, "0f..40f/0.5f", "", "Microphone gain in dB"},
        {alpha54, "/config", "/input_mute", 4, 1, 'b', 0, "", "", ""},
        {alpha54, "/config", "/volume_select", 12, 1, 'u', -1, "1..3/1", volumeSelect, ""},
        {alpha54, "/config", "/headphone_volume", -1, -1, 'q', 8, "-60f..0f/0.5f", "", ""},
        {alpha54, "/config", "/direct_monitor", -1, -1, 'q', 8, "0f..100f/5f", "", ""},
        {alpha54, "/version", "/api_version/major", 0, 1, 'u', -1, "", "", ""},
        {alpha54, "/version", "/vbus_voltage", 2, 2, 'q', 8, "", "", ""},
        {alpha54, "/version", "/mic_type", -1, -1, 'u', -1, "", "", "PCB type: Tolvan=1, Merrik=2"},
        {alpha54, "/version", "/fw/build", 24, 4, 'u', -1, "", "", ""},
        {alpha54, "/version", "/fw/commit", 28, 8, 'c', -1, "", "", ""},
        {alpha54, "/version", "/serial", 36, 14, 'c', -1, "", "", ""},
        {alpha54, "/status", "/touch_signal", -1, -1, 'u', -1, "", "", ""},
        {delta14, "/config", "/input_gain", 0, 2, 'q', 8, "0f..75f/0.5f", "", ""},
        {delta14, "/config", "/volume_select", -1, 1, 'u', -1, "1..3/1", volumeSelect, ""},
        {delta14, "/config", "/low_impedance_enabled", 33, 1, 'b', 0, "", "", ""},
        {delta14, "/status", "/touch_signal", -1, 4, 'u', -1, "", "", ""},
        {delta14, "/status", "/gr_value_db", -1, 1, 'u', -1, "", "", ""},
        {delta14, "/version", "/vbus_voltage", -1, 2, 'q', 8, "", "", ""},
        {delta14, "/version", "/fw/major", 20, 1, 'u', -1, "", "", ""},
        {delta14, "/version", "/serial", -1, 14, 'c', -1, "", "", ""},
        {delta14, "/version", "/touch_signal_thr/lower", -1, 2, 'u', -1, "", "", ""},
        {delta14, "/version", "/touch_signal_thr/upper", -1, 2, 'u', -1, "", "", ""},
        {VexaDelta::APIv1::Minor7::api, "/input", "/xlr1/gain", 0, 1, 'i', -1, "0..80/1", "", "XLR1 input gain lock is enabled gain in dB"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The trace joins message and field key, e.g. "/config/input_gain".
        SCOPED_TRACE(std::string(c.message) + std::string(c.key));
        // The ASSERTs end the whole test at the first missing message or field, so the later cases
        // are then not reported.
        const PackedStructView* m = message(c.api, c.message);
        ASSERT_NE(m, nullptr);
        // Looks the field up by its key inside the message just found.
        const PackedStructView::Field* f = field(*m, c.key);
        ASSERT_NE(f, nullptr);
        if (c.offset >= 0) {
            EXPECT_EQ(f->offset, c.offset);
        }
        if (c.size >= 0) {
            EXPECT_EQ(f->size, c.size);
        }
        EXPECT_EQ(f->type, std::string_view(&c.type, 1));
        // A field without bits reads as pos -1, so a row with pos -1 passes only when the field
        // has no descriptor; every q row here expects 8 fraction bits.
        EXPECT_EQ(f->bits ? int(f->bits->pos) : -1, c.pos);
        // Empty expected limits mean the field must have none.
        EXPECT_EQ(limits(*f), c.limits);
        EXPECT_EQ(f->enumeration ? f->enumeration->name : std::string_view{}, c.enumeration);
        // Only filled-in descriptions are compared.
        if (!c.description.empty()) {
            EXPECT_EQ(f->description, c.description);
        }
    }
    // Each message records its API major version, which must match the catalogue's: 5 for
    // VexaAlpha 5.4 and 1 for VexaDelta 1.4.
    EXPECT_EQ(message(alpha54, "/config")->apiMajorVersion, 5);
    EXPECT_EQ(message(delta14, "/config")->apiMajorVersion, 1);
}

// Copies the field keys, in catalogue order, into owned strings, so that a whole list compares
// with one EXPECT_EQ and gtest prints both lists on a mismatch.
std::vector<std::string> keysOf(const PackedStructView& m) {
    std::vector<std::string> keys;
    for (const PackedStructView::Field& f : m.fields) {
        keys.emplace_back(f.key);
    }
    return keys;
}

// Where a message's field list is published in full, the catalogue holds exactly those keys
// in that order (the order sessions print and poll them in).
TEST(CatalogueReference, PublishedFieldListsAppearInFullAndInOrder) {
    using Keys = std::vector<std::string>;
    // Version groups shared by the VexaAlpha 5.4 and VexaDelta 1.4 /version lists: the board
    // hardware version, then the bl group, then the fw group.
    const Keys versionGroups{"/hw_version_board", "/bl/major",  "/bl/minor", "/bl/patch",
                             "/bl/build",         "/bl/commit", "/fw/major", "/fw/minor",
                             "/fw/patch",         "/fw/build",  "/fw/commit"};
    // Concatenates key lists in the given order, so that a case can be built from shared pieces.
    const auto join = [](std::initializer_list<Keys> parts) {
        Keys out;
        for (const Keys& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // Twelve keys, colour name outer and component inner: /mute_color_rgb/red,
    // /mute_color_rgb/green, /mute_color_rgb/blue, then /microphone_color_rgb/red and so on.
    Keys colours;
    for (std::string_view c : {"mute", "microphone", "mix", "headphone"}) {
        for (std::string_view part : {"red", "green", "blue"}) {
            colours.push_back("/" + std::string(c) + "_color_rgb/" + std::string(part));
        }
    }
    // The second input's effect block follows the first one's, which VexaDelta2 2.3 fixes.
    Keys dspfx1, dspfx2;
    // Every key under /xlr1/dspfx/ in the VexaDelta2 2.3 /input list, kept in its order, so a
    // change there changes the VexaZeta expectation too.
    for (const auto& f : message(ORV::VexaDelta2::APIv2::Minor3::api, "/input")->fields) {
        if (f.key.starts_with("/xlr1/dspfx/")) {
            dspfx1.emplace_back(f.key);
            // substr(5) drops the five characters of "/xlr1", so "/xlr1/dspfx/saturix/knob"
            // becomes "/xlr2/dspfx/saturix/knob".
            dspfx2.push_back("/xlr2" + std::string(f.key.substr(5)));
        }
    }
    // Builds twelve per-input keys under a prefix, /gain and then eleven flags; unlike the
    // VexaDelta2 2.3 /input list, it has no /gain_lock.
    const auto zetaFlags = [](const std::string& x) {
        Keys out;
        for (std::string_view k :
             {"/gain", "/mute", "/vst_enabled", "/limiter_mode", "/lowcut_enabled",
              "/phantom_enabled", "/expander_enabled", "/equalizer_enabled", "/compressor_enabled",
              "/saturix_enabled", "/mic_detection_disabled", "/sample_recorder_enabled"}) {
            out.push_back(x + std::string(k));
        }
        return out;
    };

    // name serves only the failure trace; the list itself comes from api and message.
    struct Case {
        std::string_view name;
        std::span<const PackedStructView> api;
        std::string_view message;
        Keys keys;
    };
    using namespace ORV;
    // The larger lists add up as follows: VexaAlpha /version 4 + 11 + 3 = 18 keys, VexaDelta
    // /config 10 + 12 + 7 = 29, and VexaZeta /input 12 + 31 + 12 + 31 + 5 = 91.
    const std::vector<Case> cases{
        {"VexaAlpha 5.4",
         VexaAlpha::APIv5::Minor4::api,
         "/config",
         {"/input_gain", "/input_mute", "/clipguard_enable", "/lowcut_enable", "/headphone_volume",
          "/headphone_mute", "/direct_monitor", "/volume_select", "/all_leds_off", "/leds_flip",
          "/gain_lock"}},
        {"VexaAlpha 5.4",
         VexaAlpha::APIv5::Minor4::api,
         "/status",
         {"/touch_pressed_ms", "/touch_signal"}},
        {"VexaAlpha 5.4", VexaAlpha::APIv5::Minor4::api, "/version",
         join({{"/api_version/major", "/api_version/minor", "/vbus_voltage", "/mic_type"},
               versionGroups,
               {"/serial", "/touch_signal_thr/lower", "/touch_signal_thr/upper"}})},
        {"VexaDelta 1.4", VexaDelta::APIv1::Minor4::api, "/config",
         join({{"/input_gain", "/input_mute", "/clipguard_enable", "/p48_enable",
                "/lowcut1_enabled", "/lowcut2_enabled", "/headphone_volume", "/headphone_mute",
                "/direct_monitor", "/volume_select"},
               colours,
               {"/mute_enabled", "/gain_lock", "/gr_color/red", "/gr_color/green", "/gr_color/blue",
                "/gr_enabled", "/low_impedance_enabled"}})},
        {"VexaDelta 1.4",
         VexaDelta::APIv1::Minor4::api,
         "/status",
         {"/touch_pressed_ms", "/touch_signal", "/headphone_detected", "/gr_value_db"}},
        {"VexaDelta 1.4", VexaDelta::APIv1::Minor4::api, "/version",
         join({{"/api_version/major", "/api_version/minor", "/vbus_voltage"},
               versionGroups,
               {"/serial", "/touch_signal_thr/lower", "/touch_signal_thr/upper"}})},
        {"VexaZeta 1.20",
         VexaZeta::APIv1::Minor20::api,
         "/status",
         {"/xlr1_connected", "/xlr2_connected", "/usbin_connected", "/linein_connected",
          "/lineout_connected", "/headphone1_connected", "/headphone2_connected",
          "/xlr1_clipping_counter", "/xlr2_clipping_counter", "/autosetup_result",
          "/autosetup_lock", "/autosetup_progress", "/autosetup_eventid", "/sample_rate_hz",
          "/standalone_isdirty", "/setting_store_pending", "/suspended_state_active",
          "/mic_det_value/0", "/mic_det_value/1"}},
        {"VexaZeta 1.20", VexaZeta::APIv1::Minor20::api, "/input",
         join({zetaFlags("/xlr1"),
               dspfx1,
               zetaFlags("/xlr2"),
               dspfx2,
               {"/line/gain", "/line/mute", "/line/vst_enabled", "/line/limiter_bypassed",
                "/usb/vst_enabled"}})},
        {"VexaZeta 1.20",
         VexaZeta::APIv1::Minor20::api,
         "/output",
         {"/headphone1/volume", "/headphone2/volume", "/line/volume", "/headphone1/mute",
          "/headphone1/hiz_enabled", "/headphone1/limiter_bypassed", "/headphone2/mute",
          "/headphone2/hiz_enabled", "/headphone2/limiter_bypassed", "/line/mute",
          "/line/limiter_bypassed", "/usb/limiter_bypassed"}},
        {"VexaZeta 1.20",
         VexaZeta::APIv1::Minor20::api,
         "/prod",
         {"/mic_select/0", "/mic_select/1", "/mic_det_threshold/0", "/mic_det_threshold/1",
          "/mic_det_disabled"}},
    };
    // Expander 5, saturix 1, compressor 5 and four equalizer bands of 5 make 31; if the VexaDelta2
    // list shrinks or grows, this fails before any case is compared.
    ASSERT_EQ(dspfx1.size(), 31u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(c.message));
        const PackedStructView* m = message(c.api, c.message);
        ASSERT_NE(m, nullptr);
        // Exact vector equality, so a missing, extra or reordered key fails.
        EXPECT_EQ(keysOf(*m), c.keys);
    }
}

// The microphone model uses the interface's structure without a channel segment.
TEST(CatalogueReference, Beta2AddressesItsSingleInputWithoutAChannel) {
    const std::span<const PackedStructView> api = ORV::VexaBeta2::APIv1::Minor5::api;
    // parameter takes the full path, message key and then field key, so "/input/gain" is field
    // /gain of /input with no channel segment in between.
    const auto* gain = parameter(api, "/input/gain");
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->type, "i");
    // Whole-dB gain from 0 to 40, narrower than the 0..80 of the XLR inputs elsewhere in this
    // file.
    EXPECT_EQ(limits(*gain), "0..40/1");
    for (std::string_view key :
         {"/input/mute", "/input/structureborne_lowcut_enabled", "/output/mute",
          "/output/limiter_bypassed", "/input/dspfx/equalizer/band/3/quality_log10"}) {
        // Streaming the key puts the missing path into the failure message, since this loop has no
        // SCOPED_TRACE.
        EXPECT_NE(parameter(api, key), nullptr) << key;
    }
    EXPECT_NE(parameter(api, "/output/volume"), nullptr);
    // The channel-qualified path used by the XLR devices must not resolve here.
    EXPECT_EQ(parameter(api, "/input/xlr1/gain"), nullptr);
    // Twenty LED fields, one more than the 19 in the VexaDelta2 2.3 /leds table.
    EXPECT_EQ(message(api, "/leds")->fields.size(), 20u);
}

// Input names indexed by input number 0 to 11; the ducking descriptions quote them in parentheses,
// both for the ducked input and for each key signal.
const std::vector<std::string_view> kInputs{"XLR Mic 1", "XLR Mic 2", "USB Aux In", "Line-in",
                                            "System",    "Music",     "Browser",    "Voice Chat",
                                            "SFX",       "Game",      "Aux1",       "Aux2"};

// Input n of "/ducking" occupies bytes 8n..8n+7, its key signals one 16-bit word.
TEST(CatalogueReference, ZetaDuckingFollowsItsPatternInEveryVersionAndCopy) {
    // Each KnownApi entry pairs a version (first) with its message list (second).
    for (const KnownApi& entry : ORV::VexaZeta::known_apis) {
        for (std::string_view key : {"/ducking", "/standalone_ducking"}) {
            const PackedStructView* m = message(entry.second, key);
            // Only the standalone copy may be missing, and only before minor 15; a missing
            // /ducking fails the first expectation.
            if (!m) {
                EXPECT_EQ(key, "/standalone_ducking");
                EXPECT_LT(entry.first.minor, 15);
                continue;
            }
            // The trace reads e.g. "20/ducking".
            SCOPED_TRACE(std::to_string(entry.first.minor) + std::string(key));
            std::vector<ExpectedField> fields;
            std::deque<std::string> texts; // stable storage for the expected strings
            // Twelve inputs with 16 fields each, four settings and then twelve key-signal bits,
            // make 192 expected fields.
            for (int n = 0; n < 12; ++n) {
                // who reads e.g. "3 ( Line-in )".
                const std::string who = std::to_string(n) + " ( " + std::string(kInputs[n]) + " )";
                // A deque never moves its existing elements on emplace_back, so views returned
                // earlier stay valid; a vector could reallocate and leave the fields pointing at
                // freed strings.
                const auto keep = [&texts](std::string text) -> std::string_view {
                    return texts.emplace_back(std::move(text));
                };
                // Each input takes 8 bytes, so input 3 starts at 24.
                const auto o = static_cast<uint16_t>(8 * n);
                const std::string p = "/" + std::to_string(n);
                // The per-input layout is threshold at o, reduction at o+1, attack at o+2..o+3,
                // release at o+4..o+5 and the key word at o+6..o+7; for input 3 that is 24, 25,
                // 26, 28 and 30.
                fields.push_back({keep(p + "/threshold_dB"), o, 1, 'i', -1, 0, "-60..-1/1", "",
                                  keep(who + " ducking threshold in dB")});
                fields.push_back({keep(p + "/reduction_dB"), uint16_t(o + 1), 1, 'u', -1, 0,
                                  "1..30/1", "",
                                  keep(who + " ducking attenuation in the active state in dB")});
                fields.push_back({keep(p + "/attack_ms"), uint16_t(o + 2), 2, 'u', -1, 0,
                                  "1..1000/1", "", keep(who + " ducking attack time in ms")});
                fields.push_back({keep(p + "/release_ms"), uint16_t(o + 4), 2, 'u', -1, 0,
                                  "10..8000/1", "", keep(who + " ducking release time in ms")});
                // All twelve key-signal bits share the word at o+6, bit k standing for input k, so
                // 12 of its 16 bits are used; input 3, signal 11 is bit 11 of bytes 30-31.
                for (int k = 0; k < 12; ++k) {
                    fields.push_back({keep(p + "/key_signal/" + std::to_string(k)), uint16_t(o + 6),
                                      2, 'b', k, 0, "", "",
                                      keep(who + " ducking key signal " + std::to_string(k) +
                                           " ( " + std::string(kInputs[k]) + " )")});
                }
            }
            // Any key other than /ducking is the standalone copy: id 18, not writable and tick
            // false, while /ducking has id 8, is writable and has tick true. Both are readable and
            // 96 = 12 x 8 bytes long at major 1.
            const bool copy = key != "/ducking";
            expectMessage(*m, {key, uint8_t(copy ? 18 : 8), true, !copy, 96, !copy, fields}, 1);
        }
    }
    // This is field /3/key_signal/11 of /ducking in the newest catalogue, and its description
    // joins the who prefix with the key input's name.
    const auto* last = parameter(ORV::VexaZeta::APIv1::Minor20::api, "/ducking/3/key_signal/11");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->description, std::string_view("3 ( Line-in ) ducking key signal 11 ( Aux2 )"));
}

// The keys, letters, limits and enumerations of the newest VexaZeta catalogue, one or two
// of each pattern, and the places the tables fix.
TEST(CatalogueReference, Zeta120KeysFollowThePublishedPatterns) {
    // Unlike the first-generation cases, pos -1 skips the bit check here, and width is checked
    // only together with pos. Limits and enumeration are always compared, with empty meaning none,
    // and descriptions are not checked.
    struct Case {
        std::string_view key;
        char type;
        int offset; // -1 when left open
        int size;
        int pos; // bit, first bit or fraction bits; -1 when none or left open
        int width;
        std::string_view limits;
        std::string_view enumeration;
    };
    // Same meter and attenuation limits as in the VexaDelta2 2.3 table.
    const std::string_view meter = "-60f..0f/0.25f";
    const std::string_view atten = "0f..60f/0.25f";
    // clang-format off
    const std::vector<Case> cases{
        {"/ducking/3/key_signal/11", 'b', 30, 2, 11, 0, "", ""},
        {"/status/xlr2_connected", 'b', -1, 1, -1, 0, "", ""},
        {"/status/headphone2_connected", 'b', -1, 1, -1, 0, "", ""},
        {"/status/xlr2_clipping_counter", 'u', -1, -1, -1, 0, "", ""},
        {"/status/autosetup_result", 'u', -1, 1, -1, 0, "0..6/1", "ven_autosetup_result_e"},
        {"/status/autosetup_lock", 'u', -1, 1, -1, 0, "0..2/1", "ven_autosetup_lock_e"},
        {"/status/autosetup_progress", 'u', -1, 1, -1, 0, "0..100/1", ""},
        {"/status/standalone_isdirty", 'b', -1, 1, -1, 0, "", ""},
        {"/status/suspended_state_active", 'b', -1, 1, -1, 0, "", ""},
        {"/status/mic_det_value/1", 'u', -1, -1, -1, 0, "", ""},
        {"/routing/mixer/1/input_volume/0", 'q', 18, 1, 1, 0, "-60f..12f/0.5f", ""},
        {"/routing/mixer/4/input_volume/11", 'q', -1, 1, 1, 0, "-60f..12f/0.5f", ""},
        {"/routing/mixer/2/input_enabled/11", 'b', -1, 2, 11, 0, "", ""},
        {"/routing/mixer/2/maximizer_bypassed", 'b', -1, 2, 12, 0, "", ""},
        {"/routing/mixer/0/maximizer", 'u', -1, -1, -1, 0, "0..100/1", ""},
        {"/routing/mixer/3/FX_select/5", 'g', -1, 3, 10, 2, "0..3/1", "ven_fx_select_e"},
        {"/routing/hw_outputs/3/source_select", 'u', -1, -1, -1, 0, "0..35/1", "ven_routing_matrix_source_select_e"},
        {"/routing/usb_outputs/2/source_select", 'g', -1, 1, 0, 2, "0..3/1", "ven_fx_select_e"},
        {"/routing/usb_outputs/2/limiter_bypassed", 'b', -1, 1, 2, 0, "", ""},
        {"/standalone_routing/mixer/1/input_volume/0", 'q', 18, 1, 1, 0, "-60f..12f/0.5f", ""},
        {"/input/xlr2/gain", 'i', -1, -1, -1, 0, "0..80/1", ""},
        {"/input/xlr2/limiter_mode", 'g', -1, -1, -1, 0, "0..2/1", "ven_input_xlr_limiter_mode_e"},
        {"/input/xlr2/mic_detection_disabled", 'b', -1, -1, -1, 0, "", ""},
        {"/input/xlr2/dspfx/equalizer/band/3/type", 'g', -1, -1, -1, 0, "0..5/1", "ven_signal_dsp_fx_band_type_e"},
        {"/input/line/gain", 'i', -1, -1, -1, 0, "0..80/1", ""},
        {"/input/line/limiter_bypassed", 'b', -1, -1, -1, 0, "", ""},
        {"/input/usb/vst_enabled", 'b', -1, -1, -1, 0, "", ""},
        {"/standalone_input/xlr1/dspfx/compressor/ratio", 'u', -1, -1, -1, 0, "1..20/1", ""},
        {"/output/headphone2/volume", 'n', -1, -1, -1, 0, "-60f..0f/0.25f", ""},
        {"/output/line/volume", 'n', -1, -1, -1, 0, "-60f..0f/0.25f", ""},
        {"/output/headphone2/hiz_enabled", 'b', -1, -1, -1, 0, "", ""},
        {"/output/usb/limiter_bypassed", 'b', -1, -1, -1, 0, "", ""},
        {"/standalone_output/line/limiter_bypassed", 'b', -1, -1, -1, 0, "", ""},
        {"/level/maximizer/4/attenuation_dB", 'p', -1, 1, -1, 0, atten, ""},
        {"/level/maximizer/4/key_level_dB", 'n', -1, 1, -1, 0, meter, ""},
        {"/level/ducker/11/attenuation_dB", 'p', -1, 1, -1, 0, atten, ""},
        {"/level/ducker/11/out_level_dB/1", 'n', -1, 1, -1, 0, meter, ""},
        {"/level/expander/1/out_level_dB", 'n', -1, 1, -1, 0, meter, ""},
        {"/level/compressor/0/attenuation_dB", 'p', -1, 1, -1, 0, atten, ""},
        {"/level/saturix/1/attenuation_dB", 'p', -1, 1, -1, 0, atten, ""},
        {"/level/mixer/34/level_dB/1", 'n', -1, 1, -1, 0, meter, ""},
        {"/level/hw_output/2/level_dB/0", 'n', -1, 1, -1, 0, meter, ""},
        {"/trigger/event", 'u', 0, 4, -1, 0, "1..6/1", "ven_trigger_e"},
        {"/trigger/duration", 'u', -1, -1, -1, 0, "", ""},
        {"/proddata/sn", 'c', -1, -1, -1, 0, "", ""},
        {"/prod/mic_select/1", 'u', -1, 1, -1, 0, "0..3/1", "ven_prod_test_mic_select_e"},
        {"/prod/mic_det_threshold/1", 'u', -1, 2, -1, 0, "0..10000/1", ""},
        {"/prod/mic_det_disabled", 'b', -1, -1, -1, 0, "", ""},
    };
    // clang-format on
    const std::span<const PackedStructView> api = ORV::VexaZeta::APIv1::Minor20::api;
    // Keys are full paths, so the /standalone_ rows reach the copies of /routing, /input and
    // /output; /routing/mixer/1/input_volume/0 and its standalone twin both sit at byte 18, a q
    // with 1 fraction bit stepping 0.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        // The ASSERT ends the test at the first key that does not resolve.
        const PackedStructView::Field* f = parameter(api, c.key);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->type, std::string_view(&c.type, 1));
        if (c.offset >= 0) {
            EXPECT_EQ(f->offset, c.offset);
        }
        if (c.size >= 0) {
            EXPECT_EQ(f->size, c.size);
        }
        if (c.pos >= 0) {
            // The ASSERT ends the test when an expected descriptor is missing, so the two
            // dereferences below run only with one present.
            ASSERT_TRUE(f->bits);
            EXPECT_EQ(f->bits->pos, c.pos);
            EXPECT_EQ(f->bits->width, c.width);
        }
        EXPECT_EQ(limits(*f), c.limits);
        EXPECT_EQ(f->enumeration ? f->enumeration->name : std::string_view{}, c.enumeration);
    }
    // The mixer meters follow the source selection's values: 35 points, two channels each.
    std::size_t mixerMeters = 0;
    for (const auto& f : message(api, "/level")->fields) {
        // The bool adds 1 for each key under /mixer/.
        mixerMeters += f.key.starts_with("/mixer/");
    }
    // 35 mixer points with a left and a right meter each give 70; the highest,
    // /level/mixer/34/level_dB/1, is also among the cases above.
    EXPECT_EQ(mixerMeters, 70u);
}

} // namespace
