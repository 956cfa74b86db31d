/*
 * Parses one --device argument of the testbed tool. The text is split at commas: the first field
 * gives the model, with an optional MAJOR.MINOR after '@', and each further field is a KEY=VALUE
 * option. Device-wide keys are handled in parseTestbedDeviceArgument. Any other key goes to
 * parseDfuKey, which fills an EmulatedDfuBehaviour and reports through a known flag whether it
 * recognised the key. Parsing stops at the first bad field, with the reason left in error.
 */
#include "tools/vexa-testbed/TestbedDeviceArgument.h"

#include <charconv>
#include <chrono>
#include <vector>

namespace ORV::Emulation {

namespace {

// Always returns at least one part. Empty text gives one empty part, and adjacent separators give
// empty parts: "a,,b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Accepts a number only if it covers the whole text. Empty text, trailing characters or a value
// out of range give nothing. In base 16 an optional 0x or 0X prefix is dropped first, so "0x"
// alone ends up empty and fails.
template <class T> std::optional<T> number(std::string_view text, int base = 10) {
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) {
        text.remove_prefix(2);
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "1.20" -> {1, 20}; "1.2.3" -> {1, 2, 3}.
std::optional<std::vector<uint16_t>> dotted(std::string_view text, size_t parts) {
    // Every part must be a number and the count must match exactly. So "1.2" fails where three
    // parts are wanted, and "1..2" fails on its empty part.
    std::vector<uint16_t> out;
    for (std::string_view part : split(text, '.')) {
        auto n = number<uint16_t>(part);
        if (!n) {
            return std::nullopt;
        }
        out.push_back(*n);
    }
    if (out.size() != parts) {
        return std::nullopt;
    }
    return out;
}

// Only the lowercase words are accepted; "Yes" gives nothing.
std::optional<bool> yesNo(std::string_view text) {
    if (text == "yes") {
        return true;
    }
    if (text == "no") {
        return false;
    }
    return std::nullopt;
}

// The DFU keys; false, with the reason in `error`, for a value that does not fit.
// Unknown keys are left to the caller.
bool parseDfuKey(std::string_view key, std::string_view value, EmulatedDfuBehaviour& dfu,
                 std::string& error, bool& known) {
    // known starts true and turns false only in the final else, so the caller can tell an unknown
    // key from a bad value. error is set only for a bad value.
    known = true;
    auto fail = [&](const char* why) {
        error = std::string(key) + " " + why;
        return false;
    };
    // One yes/no parse serves both flags; the conditional picks which field receives it.
    if (key == "tolerant" || key == "will-detach") {
        auto on = yesNo(value);
        if (!on) {
            return fail("must be yes or no");
        }
        (key == "tolerant" ? dfu.manifestationTolerant : dfu.willDetach) = *on;
    } else if (key == "poll-timeout") {
        auto ms = number<uint32_t>(value);
        // The 0xFFFFFF limit is the range of DFU's 24-bit bwPollTimeout.
        if (!ms || *ms > 0xFFFFFF) {
            return fail("must be 0 to 16777215 milliseconds");
        }
        dfu.pollTimeoutMs = *ms;
    } else if (key == "busy-polls") {
        auto n = number<unsigned>(value);
        if (!n || *n > 1000) {
            return fail("must be 0 to 1000");
        }
        dfu.busyPolls = *n;
    } else if (key == "replug-delay") {
        auto ms = number<uint32_t>(value);
        if (!ms || *ms > 600'000) {
            return fail("must be 0 to 600000 milliseconds");
        }
        dfu.replugDelay = std::chrono::milliseconds(*ms);
    } else if (key == "come-back") {
        // wrong-mode sets only comesBackInWrongMode and leaves comesBack as it was.
        if (value == "yes" || value == "no") {
            dfu.comesBack = value == "yes";
        } else if (value == "wrong-mode") {
            dfu.comesBackInWrongMode = true;
        } else {
            return fail("must be yes, no or wrong-mode");
        }
    } else if (key == "error-at") {
        // The word manifestation is tried first; any other value must be a block number from 0 to
        // 65535.
        if (value == "manifestation") {
            dfu.errorStep = EmulatedDfuBehaviour::Step::atManifestation();
        } else if (auto block = number<uint16_t>(value)) {
            dfu.errorStep = EmulatedDfuBehaviour::Step::atBlock(*block);
        } else {
            return fail("must be a block number or manifestation");
        }
    } else if (key == "error-status") {
        auto status = number<uint8_t>(value);
        // Status 0 is DFU's OK status, so a reported error needs a status from 1 to 15.
        if (!status || *status == 0 || *status > 15) {
            return fail("must be a DFU status from 1 to 15");
        }
        dfu.errorStatus = *status;
    } else if (key == "disconnect-at") {
        auto block = number<uint16_t>(value);
        if (!block) {
            return fail("must be a block number");
        }
        dfu.disconnectAtBlock = *block;
    } else if (key == "installs") {
        // Exactly three numbers, each from 0 to 65535.
        auto v = dotted(value, 3);
        if (!v) {
            return fail("must be MAJOR.MINOR.PATCH");
        }
        dfu.installsVersion = OrvaneDeviceVersionTriple{(*v)[0], (*v)[1], (*v)[2]};
    } else {
        known = false;
    }
    return true;
}

} // namespace

// One option per line, aligned for the tool's help footer. The ranges stated here match the checks
// in this file.
const char* const kTestbedDeviceKeys =
    "  serial=TEXT          serial number (1 to 126 characters)\n"
    "  location=0xBBPPPPPP  location ID: bus, then one hub port per nibble\n"
    "  fw=X.Y.Z             installed firmware version\n"
    "  mode=app|dfu         start in the application or in DFU mode\n"
    "  tolerant=yes|no      manifestation tolerant (default: as the model)\n"
    "  will-detach=yes|no   detaches by itself (default: as the model)\n"
    "  poll-timeout=MS      bwPollTimeout of busy answers (default 10)\n"
    "  busy-polls=N         dfuDNBUSY answers per block, dfuMANIFEST answers (default 1)\n"
    "  replug-delay=MS      time off the bus when restarting (default 500)\n"
    "  come-back=yes|no|wrong-mode  how the device returns from a restart\n"
    "  error-at=BLOCK|manifestation  report dfuERROR there\n"
    "  error-status=N       bStatus of that error (default 7, errVERIFY)\n"
    "  disconnect-at=BLOCK  drop off the bus during that block\n"
    "  installs=X.Y.Z       version a downloaded image installs (default: its header's)\n"
    "  audio-driver=yes|no  audio interfaces bound to the kernel's audio driver\n"
    "                       (default: yes, unless --no-audio-driver)\n"
    "  access=yes|no|MS     whether the device node may be opened: yes, never (no),\n"
    "                       or only MS milliseconds after each arrival\n"
    "  stream-rate=HZ       the audio driver runs a stream at HZ (needs the driver)\n";

std::optional<TestbedDeviceArgument> parseTestbedDeviceArgument(std::string_view text,
                                                                std::string& error) {
    // split never returns an empty vector, so front() is valid even for empty text, which then
    // fails as a missing model name.
    const std::vector<std::string_view> fields = split(text, ',');
    TestbedDeviceArgument argument;
    std::string_view head = fields.front();
    if (const size_t at = head.find('@'); at != std::string_view::npos) {
        auto v = dotted(head.substr(at + 1), 2);
        if (!v) {
            error = "the version after '@' must be MAJOR.MINOR";
            return std::nullopt;
        }
        argument.version = OrvaneDeviceVersionPair{(*v)[0], (*v)[1]};
        head = head.substr(0, at);
    }
    if (head.empty()) {
        error = "a device needs a model name";
        return std::nullopt;
    }
    argument.model = std::string(head);

    // Fields are applied in order, so a repeated key sets its field again.
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        const size_t eq = field.find('=');
        const std::string_view key = field.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
        // A field without '=' is rejected. "serial=" has an empty value, which the key's own check
        // catches.
        if (eq == std::string_view::npos) {
            error = "expected key=value, got \"" + std::string(field) + "\"";
            return std::nullopt;
        }
        if (key == "serial") {
            if (value.empty() || value.size() > 126) {
                error = "a serial number has 1 to 126 characters";
                return std::nullopt;
            }
            argument.serial = std::string(value);
        } else if (key == "location") {
            // Read in base 16, so 01200000 and 0x01200000 both give 0x01200000. The value is not
            // checked as a port path here.
            auto location = number<uint32_t>(value, 16);
            if (!location) {
                error = "location must be a hexadecimal location ID such as 0x01200000";
                return std::nullopt;
            }
            argument.location = *location;
        } else if (key == "fw") {
            auto v = dotted(value, 3);
            if (!v) {
                error = "fw must be MAJOR.MINOR.PATCH";
                return std::nullopt;
            }
            argument.firmware = OrvaneDeviceVersionTriple{(*v)[0], (*v)[1], (*v)[2]};
        } else if (key == "mode") {
            if (value != "app" && value != "dfu") {
                error = "mode must be app or dfu";
                return std::nullopt;
            }
            argument.mode =
                value == "dfu" ? EmulatedDeviceMode::Dfu : EmulatedDeviceMode::Application;
        } else if (key == "audio-driver") {
            auto on = yesNo(value);
            if (!on) {
                error = "audio-driver must be yes or no";
                return std::nullopt;
            }
            argument.audioDriver = *on;
        } else if (key == "access") {
            auto ms = number<uint32_t>(value);
            // yes and no also reset the delay to zero. A number from 0 to 600000 makes the node
            // openable only after that many milliseconds, so access=0 acts like yes.
            if (value == "yes" || value == "no") {
                argument.inaccessible = value == "no";
                argument.inaccessibleFor = std::chrono::milliseconds(0);
            } else if (ms && *ms <= 600'000) {
                argument.inaccessible = false;
                argument.inaccessibleFor = std::chrono::milliseconds(*ms);
            } else {
                error = "access must be yes, no or 0 to 600000 milliseconds";
                return std::nullopt;
            }
        } else if (key == "stream-rate") {
            auto hz = number<uint32_t>(value);
            if (!hz || *hz < 1000 || *hz > 768'000) {
                error = "stream-rate must be 1000 to 768000 Hz";
                return std::nullopt;
            }
            argument.streamRate = *hz;
        } else {
            // Any other key goes to the DFU parser, working on a copy of what earlier DFU keys
            // built, so several DFU keys add up. argument.dfu is stored only after a recognised,
            // valid key, so it stays unset when no DFU key is given.
            EmulatedDfuBehaviour dfu = argument.dfu.value_or(EmulatedDfuBehaviour{});
            bool known = false;
            if (!parseDfuKey(key, value, dfu, error, known)) {
                return std::nullopt;
            }
            if (!known) {
                error = "unknown device option \"" + std::string(key) + "\"";
                return std::nullopt;
            }
            argument.dfu = dfu;
        }
    }
    // Only an explicit audio-driver=no conflicts, because an unset optional does not equal false.
    // The tool-wide --no-audio-driver is not visible here.
    if (argument.streamRate && argument.audioDriver == false) {
        error = "stream-rate needs the audio driver (audio-driver=yes)";
        return std::nullopt;
    }
    return argument;
}

} // namespace ORV::Emulation
