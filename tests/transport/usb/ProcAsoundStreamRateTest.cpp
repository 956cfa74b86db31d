// The rate of a running stream as the kernel's audio driver publishes it below /proc.
#include "transport/usb/linux/ProcAsoundStreamRate.h"
#include "transport/usb/linux/UdevSoundCard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <unistd.h>

namespace {

using namespace Pellix;
namespace fs = std::filesystem;

// One parsing case. The name becomes the test suffix and its printed form, the text is the file
// content given to the parser, and the rate is the expected result, empty where the text has no
// usable rate.
struct TextCase {
    const char* name;
    const char* text;
    std::optional<uint32_t> rate;
};

// gtest finds this overload by argument-dependent lookup, so failure messages print only the case
// name rather than the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class HwParamsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HwParamsText, Rate) {
    EXPECT_EQ(RateFromHwParams(GetParam().text), GetParam().rate);
}

// Only Running yields a value. A closed substream, an open one without setup, a non-numeric rate
// and a zero rate all give nothing, so zero is not reported as a rate.
INSTANTIATE_TEST_SUITE_P(
    ProcAsound, HwParamsText,
    ::testing::Values(
        TextCase{"Running",
                 "access: MMAP_INTERLEAVED\nformat: S24_3LE\nsubformat: STD\nchannels: 2\n"
                 "rate: 48000 (48000/1)\nperiod_size: 1024\nbuffer_size: 4096\n",
                 48000},
        TextCase{"Closed", "closed\n", std::nullopt},
        TextCase{"OpenWithoutSetup", "no setup\n", std::nullopt},
        TextCase{"NoNumber", "rate: fast\n", std::nullopt},
        TextCase{"ZeroRate", "rate: 0 (0/1)\n", std::nullopt}, TextCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class StreamFileText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StreamFileText, Rate) {
    EXPECT_EQ(RateFromStreamFile(GetParam().text), GetParam().rate);
}

constexpr const char* kStoppedPlayback =
    "Vexa VexaDelta2 at usb-0000:00:11.0-2, high speed : USB Audio\n"
    "\n"
    "Playback:\n"
    "  Status: Stop\n"
    "  Interface 1\n"
    "    Altset 1\n"
    "    Rates: 44100, 48000\n";

// In the stream file the rate comes from the Momentary freq line of a direction whose Status is
// Running. CaptureRunning gives 96000 even though a stopped Playback block comes before it.
INSTANTIATE_TEST_SUITE_P(
    ProcAsound, StreamFileText,
    ::testing::Values(
        TextCase{"Stopped", kStoppedPlayback, std::nullopt},
        TextCase{"CaptureRunning",
                 "Card at usb-1, high speed : USB Audio\n\nPlayback:\n  Status: Stop\n"
                 "  Interface 1\n    Rates: 44100\n\nCapture:\n  Status: Running\n"
                 "    Interface = 2\n    Altset = 1\n    Packet Size = 288\n"
                 "    Momentary freq = 96000 Hz (0xc.0000)\n  Interface 2\n",
                 96000},
        // A frequency line of a stopped direction (some kernels keep it) does not count.
        TextCase{"FrequencyOfAStoppedDirection",
                 "Playback:\n  Status: Stop\n    Momentary freq = 44100 Hz (0x5.8333)\n",
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Only names that are exactly "card" followed by digits count, so card12 gives 12. A bare "card",
// another node type, trailing characters and a null pointer all give nothing.
TEST(ProcAsound, SoundCardNumbers) {
    EXPECT_EQ(SoundCardNumber("card0"), 0u);
    EXPECT_EQ(SoundCardNumber("card12"), 12u);
    EXPECT_EQ(SoundCardNumber("card"), std::nullopt);
    EXPECT_EQ(SoundCardNumber("controlC1"), std::nullopt);
    EXPECT_EQ(SoundCardNumber("card1x"), std::nullopt);
    EXPECT_EQ(SoundCardNumber(nullptr), std::nullopt);
}

// A /proc of our own: the open substream wins over the stream file, another card's stream
// never answers, and a card with nothing running has no rate.
TEST(ProcAsound, RunningStreamOfOneCard) {
    // The process id in the directory name keeps parallel runs from sharing one fake tree under
    // the test temp directory.
    const fs::path root = fs::path(::testing::TempDir()) / ("proc-" + std::to_string(getpid()));
    auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    write(root / "asound/card0/pcm0p/sub0/hw_params", "closed\n");
    write(root / "asound/card0/pcm0c/sub0/hw_params", "closed\n");
    write(root / "asound/card0/stream0", kStoppedPlayback);
    write(root / "asound/card1/pcm0p/sub0/hw_params", "closed\n");
    // Card 1 disagrees on purpose: hw_params says 44100 while the stream file says 44101, so the
    // result shows which source was read.
    write(root / "asound/card1/pcm0c/sub0/hw_params", "channels: 2\nrate: 44100 (44100/1)\n");
    write(root / "asound/card1/stream0",
          "Capture:\n  Status: Running\n    Momentary freq = 44101 Hz (0x5.8334)\n");
    // Card 2 has no pcm directory, so only its stream file can give a rate. Card 3 is not created
    // at all.
    write(root / "asound/card2/stream0",
          "Playback:\n  Status: Running\n    Momentary freq = 32000 Hz (0x4.0000)\n");

    EXPECT_EQ(ReadRunningStreamRate(root, 0), std::nullopt);
    EXPECT_EQ(ReadRunningStreamRate(root, 1), 44100u); // hw_params is exact
    EXPECT_EQ(ReadRunningStreamRate(root, 2), 32000u); // only the stream file says it
    EXPECT_EQ(ReadRunningStreamRate(root, 3), std::nullopt);
    fs::remove_all(root);
}

} // namespace
