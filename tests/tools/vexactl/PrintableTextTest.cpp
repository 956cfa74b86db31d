// Device strings on a terminal: what a device sends is shown, never obeyed.
#include "tools/vexactl/VexactlRun.h"
#include <VexaHost/PrintableText.h>

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace ORV::Emulation;

// One case: `text` is what a device sent and `shown` is what printable must return. `name` becomes
// the test suffix and is all PrintTo prints, so a failure does not dump raw bytes to the terminal.
struct Shown {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const Shown& c, std::ostream* os) {
    *os << c.name;
}

class PrintableTextTest : public ::testing::TestWithParam<Shown> {};

TEST_P(PrintableTextTest, EscapesWhatATerminalWouldObey) {
    EXPECT_EQ(vexa::host::printable(GetParam().text), GetParam().shown);
}

// Well-formed UTF-8 passes unchanged. Control bytes, DEL and each byte of malformed UTF-8 (lone,
// truncated, overlong, surrogate, or an encoded C1 control) become lowercase \xNN. The Nul case
// builds its string with a length, because a C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableTextTest,
    ::testing::Values(Shown{"Plain", "D2-0042 Studio", "D2-0042 Studio"},
                      Shown{"Utf8", "S\xC3\xA9rie-\xE4\xB8\xAD", "S\xC3\xA9rie-\xE4\xB8\xAD"},
                      Shown{"EscapeSequence", "A\x1B]0;owned\x07", "A\\x1b]0;owned\\x07"},
                      Shown{"LineBreaksAndDelete", "a\nb\r\x7F", "a\\x0ab\\x0d\\x7f"},
                      Shown{"C1ControlInUtf8",
                            "\xC2\x9B"
                            "2J",
                            "\\xc2\\x9b2J"},
                      Shown{"LoneHighBytes", "\x9B\xE9x", "\\x9b\\xe9x"},
                      Shown{"TruncatedSequence", "ok\xE4\xB8", "ok\\xe4\\xb8"},
                      Shown{"Overlong", "\xC0\xAF", "\\xc0\\xaf"},
                      Shown{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
                      Shown{"Nul", std::string("a\0b", 3), "a\\x00b"}),
    [](const ::testing::TestParamInfo<Shown>& info) { return std::string(info.param.name); });

// An emulated device whose serial number carries a terminal escape sequence.
class HostileSerialDevice : public EmulatedUsbDevice {
public:
    // Wraps a real emulated device and forwards everything except the serial number string.
    explicit HostileSerialDevice(std::shared_ptr<EmulatedUsbDevice> inner)
        : inner_(std::move(inner)) {}
    std::vector<uint8_t> deviceDescriptor() const override { return inner_->deviceDescriptor(); }
    std::vector<uint8_t> configurationDescriptor() const override {
        return inner_->configurationDescriptor();
    }
    std::optional<std::u16string> stringDescriptor(uint8_t index,
                                                   uint16_t language) const override {
        // Offset 16 of a USB device descriptor is iSerialNumber. Index 0 means the device has no
        // serial string, so it is never replaced.
        const uint8_t serialIndex = inner_->deviceDescriptor()[16];
        if (index == serialIndex && index != 0) {
            return u"EVIL\x1b]0;owned\x07";
        }
        return inner_->stringDescriptor(index, language);
    }
    UsbSpeed speed() const override { return inner_->speed(); }
    uint32_t locationId() const override { return inner_->locationId(); }
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t> out) override {
        return inner_->control(setup, out);
    }

private:
    std::shared_ptr<EmulatedUsbDevice> inner_;
};

// Plugs the device into the in-process bus and runs vexactl list. The escaped form must appear,
// and no raw ESC byte may reach the output.
TEST(PrintableTextEndToEnd, ListShowsAHostileSerialNumberWithoutObeyingIt) {
    auto bus = EmulatedBus::install();
    bus->plug(std::make_shared<HostileSerialDevice>(
        makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 0x01300000)));
    const auto run = runInProcess({"list"});
    EXPECT_THAT(run.out, HasSubstr("EVIL\\x1b]0;owned\\x07"));
    EXPECT_THAT(run.out, Not(HasSubstr("\x1b")));
    EmulatedBus::uninstall();
}

} // namespace
