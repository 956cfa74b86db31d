/*
 * Installs a firmware file on one device and checks the result. run reads the file, opens the
 * device, lets judgeFirmware refuse unsuitable firmware, checks the external DFU library unless
 * --fallback is set, and asks the user. It then calls download and findBack, in that order.
 * download polls an asynchronous download's shared progress counter; on failure, downloadFailed
 * searches for the device by serial and always throws, naming its state. findBack polls the bus by
 * serial until the device returns in application mode, then compares its version with the file's.
 * The stop flag never cancels the download; it only ends the later wait.
 */
#include "FwUpdateCommand.h"

#include "ProgressReporter.h"
#include <VexaHost/Error.h>
#include <VexaHost/FirmwareFile.h>
#include <VexaHost/FirmwareSuitability.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/Version.h>

#include <VexaAPI/VexaAPI.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace vexactl {

using namespace vexa::host;

namespace {

using namespace std::chrono_literals;

// How long a device may take to restart into its application after a download, and to show
// up again after a failed one (a boot loader that re-enumerates).
constexpr auto kReturnTimeout = 60s;
constexpr auto kReappearTimeout = 5s;
// The same poll period serves the progress refresh and every bus search. That gives about 600
// searches within kReturnTimeout and about 50 within kReappearTimeout.
constexpr auto kPollInterval = 100ms;

// Compares serials ignoring ASCII case, so "ab12" matches "AB12". The unsigned char casts keep
// tolower defined for bytes above 127. Lengths are compared first because std::equal reads b only
// as far as the length of a.
bool sameSerial(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An ID counts as DFU mode when its vendor/product fits the DFU-mode set of any slot from 1 to
// kVexaModelSlotCount. The check therefore does not depend on which model the device is.
bool isDfuModeId(const ORV::OrvaneDeviceID& id) {
    for (std::size_t slot = 1; slot <= ORV::kVexaModelSlotCount; ++slot) {
        if (ORV::vexaDfuModeSet(static_cast<ORV::VexaModelSlot>(slot))
                .isVIDPIDCompatible(id.vid, id.pid)) {
            return true;
        }
    }
    return false;
}

enum class Whereabouts { Absent, Application, Dfu };

// Gives the text stored in the error's state field. Absent breaks out of the switch to the final
// return, which also answers any value outside the enum.
const char* whereaboutsName(Whereabouts where) {
    switch (where) {
    case Whereabouts::Application:
        return "application";
    case Whereabouts::Dfu:
        return "dfu";
    case Whereabouts::Absent:
        break;
    }
    return "absent";
}

// device is null whenever where is Absent; lookFor sets both together.
struct Sighting {
    Whereabouts where = Whereabouts::Absent;
    std::shared_ptr<ORV::OrvaneDevice> device;
};

// The device with `serial` on the bus now, in application mode when it shows in both.
Sighting lookFor(const DeviceDirectory& directory, const std::string& serial) {
    // Stays Absent when no enumerated device has the serial.
    Sighting sighting;
    for (const auto& device : directory.enumerate()) {
        const auto id = device->deviceId();
        if (!sameSerial(id.serialNumber, serial)) {
            continue;
        }
        // A match in application mode returns at once. A DFU-mode match is only remembered while
        // the scan goes on, so an application-mode entry later in the list still wins.
        if (!isDfuModeId(id)) {
            return {Whereabouts::Application, device};
        }
        sighting = {Whereabouts::Dfu, device};
    }
    return sighting;
}

class FwUpdateCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* update = app.add_subcommand(
            "update", "Installs firmware on a device: checks that the file is for the device "
                      "and newer, asks, downloads with a progress bar and finds the device back "
                      "with its new version");
        update->add_option("DEVICE", device_, "Serial number or list index")->required();
        update->add_option("FILE", file_, "The firmware file (see fw info)")->required();
        update->add_flag("--fallback", fallback_,
                         "Download with the library's own DFU engine instead of the external DFU "
                         "library (libqdusbdfuapi.so)");
        update->add_flag("-y,--yes", yes_, "Install without asking");
        update->add_flag("--allow-older", allowOlder_,
                         "Also install firmware that is not newer than the device's (a downgrade "
                         "or a reinstall)");
        update->footer(
            "Exit 2 (nothing-to-do) when the device already runs the file's version or a newer "
            "one. Without --yes the tool asks first, and refuses (not-confirmed) when standard "
            "input is not a terminal. The download cannot be interrupted. A device that an "
            "interrupted update left in DFU mode takes the same command again. With --json the "
            "progress is one JSON object per line.");
        return update;
    }

    int run(CommandContext& context) override {
        // The file is read and checked before the device is opened, so a bad file fails without
        // touching any device.
        const auto file = readFirmwareFile(file_);
        if (!file.holder) {
            throw Error(ErrorCode::InvalidFirmware,
                        fmt::format("{} is not a firmware file the library takes: {}", file.name,
                                    file.problem()),
                        {{"file", file.name}});
        }
        const auto& holder = *file.holder;
        const auto device = context.directory.openSelected(device_, true);
        const auto id = device->deviceId();
        const std::string model = modelName(id);

        // judgeFirmware hands back its refusal as an Error, which is thrown unchanged; allowOlder_
        // is passed through to it. verdict.current is empty for a device with no running firmware
        // version, which the messages below call DFU mode.
        const auto verdict = judgeFirmware(*device, holder, file.name, allowOlder_);
        if (verdict.refusal) {
            throw *verdict.refusal;
        }
        const auto& previous = verdict.current;
        // The library check comes before the prompt, so the user is never asked about an install
        // that would then be refused. A non-zero result means the library is unusable.
        if (!fallback_ && vexaapi_dependencyCheck() != 0) {
            throw Error(ErrorCode::DfuLibraryMissing,
                        "the external DFU library (libqdusbdfuapi.so) is not installed or "
                        "not usable: add --fallback to download with the library's own DFU "
                        "engine");
        }
        confirm(context, file, model, id, previous);

        const std::string was = previous ? versionText(*previous) : std::string("DFU mode");
        if (!context.output.json()) {
            context.output.out() << fmt::format(
                "Updating {} {} from {} to firmware {} ({} bytes, {})\n", model, id.serialNumber,
                previous ? "firmware " + was : was, versionText(holder.version),
                holder.image.size(),
                fallback_ ? "the library's own DFU engine" : "the external DFU library");
            // Flushed so that this line is out before the progress reporter starts writing.
            context.output.flush();
        }
        // download throws on any failure, so findBack runs only after a completed download.
        download(context, *device, holder);
        return findBack(context, file, model, id.serialNumber, previous);
    }

private:
    void confirm(CommandContext& context, const FirmwareFile& file, const std::string& model,
                 const ORV::OrvaneDeviceID& id,
                 const std::optional<ORV::OrvaneDeviceVersionTriple>& previous) const {
        // --yes skips both the terminal check and the prompt.
        if (yes_) {
            return;
        }
        // Without a terminal there is nobody to answer, so this refuses instead of reading piped
        // input as an answer.
        if (isatty(STDIN_FILENO) == 0) {
            throw Error(ErrorCode::NotConfirmed,
                        "not confirmed: fw update asks before it writes firmware, and "
                        "standard input is not a terminal; add --yes to install without "
                        "asking",
                        {{"device", id.serialNumber}});
        }
        // The prompt goes to the error stream, which leaves standard output for results.
        context.output.err() << fmt::format(
            "Install firmware {} from {} on {} {} ({})? [y/N] ", versionText(file.holder->version),
            file.name, model, id.serialNumber,
            previous ? "now " + versionText(*previous) : std::string("in DFU mode"));
        context.output.err().flush();
        std::string answer;
        // End of input or a read error counts as an empty answer, and an empty answer is refused.
        if (!std::getline(std::cin, answer)) {
            answer.clear();
        }
        // Whitespace is stripped and case is folded before the comparison. So " Yes " becomes
        // "yes" and is accepted, while "yep" or an empty line is refused.
        std::erase_if(answer, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        std::transform(answer.begin(), answer.end(), answer.begin(),
                       [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
        if (answer != "y" && answer != "yes") {
            throw Error(ErrorCode::NotConfirmed, "not confirmed: nothing was written",
                        {{"device", id.serialNumber}});
        }
    }

    void download(CommandContext& context, ORV::OrvaneDevice& device,
                  const ORV::OrvaneDeviceFWHolder& holder) const {
        // The serial is taken before the download so that messages can still name the device if it
        // drops off the bus.
        const auto serial = device.deviceId().serialNumber;
        // The engine choice must be set on the device before the download starts.
        device.setFWDownloadFallback(fallback_);
        // The download writes this counter while this thread reads it on each poll. The reporter's
        // total is the image size.
        std::atomic<int> progress{0};
        ProgressReporter reporter(context.output, "download", context.terminal.isTerminal,
                                  holder.image.size());
        reporter.report(0);
        std::string failure;
        try {
            // Exceptions from starting the download and from get both land in failure, so every
            // failure takes the same path.
            auto done = device.doAsyncFWDownload(holder, progress);
            bool warned = false;
            while (done.wait_for(kPollInterval) != std::future_status::ready) {
                reporter.report(progress.load());
                // The stop flag is only acknowledged here, and just once; the loop keeps waiting
                // until the download ends.
                if (context.stop.load() && !warned) {
                    // Half a firmware image is worse than waiting: the download goes on.
                    context.output.warning("a firmware download cannot be interrupted safely; "
                                           "it goes on");
                    warned = true;
                }
            }
            // A result of 0 counts as a failure even when no exception was thrown.
            if (done.get() == 0) {
                failure = "the download did not complete";
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            // The reporter is finished before downloadFailed throws, so its line is closed before
            // the error appears.
            reporter.finish();
            downloadFailed(context, serial, failure);
        }
        // Reached only on success, since downloadFailed never returns; this last report shows the
        // final counter.
        reporter.report(progress.load());
        reporter.finish();
    }

    // Where the device went says what the user can do next.
    [[noreturn]] void downloadFailed(CommandContext& context, const std::string& serial,
                                     const std::string& reason) const {
        // Searches by serial every kPollInterval until the device is seen in either mode or
        // kReappearTimeout passes. An enumeration error counts as Absent for that round, so a
        // changing bus does not end the search early.
        Sighting sighting;
        const auto deadline = std::chrono::steady_clock::now() + kReappearTimeout;
        while (true) {
            try {
                sighting = lookFor(context.directory, serial);
            } catch (const std::exception&) {
                sighting = {};
            }
            if (sighting.where != Whereabouts::Absent ||
                std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        std::string next;
        // Each state maps to a next step for the user, and whereaboutsName puts the same state in
        // the error's fields.
        switch (sighting.where) {
        case Whereabouts::Absent:
            next = fmt::format("{} is no longer on the bus: it may have been unplugged. Plug it "
                               "back in; if vexactl list shows it in DFU mode, run the same fw "
                               "update again to install the firmware",
                               serial);
            break;
        case Whereabouts::Dfu:
            next = fmt::format("{} is in DFU mode without complete firmware: run the same fw "
                               "update again to install it",
                               serial);
            break;
        case Whereabouts::Application:
            next = fmt::format("{} still runs its previous firmware", serial);
            break;
        }
        throw Error(
            ErrorCode::DeviceFailure,
            fmt::format("the firmware download to {} failed: {}. {}", serial, reason, next),
            {{"device", serial}, {"reason", reason}, {"state", whereaboutsName(sighting.where)}});
    }

    int findBack(CommandContext& context, const FirmwareFile& file, const std::string& model,
                 const std::string& serial,
                 const std::optional<ORV::OrvaneDeviceVersionTriple>& previous) const {
        auto& output = context.output;
        if (!output.json()) {
            output.out() << fmt::format("Waiting for {} to restart\n", serial);
            output.flush();
        }
        // The deadline covers the whole wait, including retries of a device that is seen but
        // cannot be opened yet.
        const auto deadline = std::chrono::steady_clock::now() + kReturnTimeout;
        // Keeps the last lookFor result so that a timeout can tell a device stuck in DFU mode from
        // one that never came back.
        Whereabouts lastSeen = Whereabouts::Absent;
        std::string lastError;
        std::optional<ORV::OrvaneDeviceInfo> info;
        while (!info) {
            // The stop flag ends the wait at the top of each round. The message points out that
            // the firmware itself was written.
            if (context.stop.load()) {
                throw Error(ErrorCode::DeviceFailure,
                            fmt::format("interrupted while waiting for {} to restart; the "
                                        "download itself completed (vexactl list shows the "
                                        "device's firmware)",
                                        serial),
                            {{"device", serial}});
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            try {
                const auto sighting = lookFor(context.directory, serial);
                lastSeen = sighting.where;
                // Only application mode yields device info. A DFU sighting just updates lastSeen,
                // and the loop sleeps and searches again.
                if (sighting.where == Whereabouts::Application) {
                    // Right after it arrives the device node may not be ready yet: retried.
                    sighting.device->open(false);
                    info = sighting.device->deviceInfo();
                    sighting.device->close();
                }
            } catch (const std::exception& e) {
                // The error is kept for the timeout message and the round is retried. info is
                // reset so that a throw from close after deviceInfo does not count as success.
                lastError = e.what();
                info.reset();
            }
            if (!info) {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
        if (!info) {
            // Ending in DFU mode counts as success, with a warning and mode "DFU" in JSON. Any
            // other ending is a DeviceFailure that appends the last error, if there was one.
            if (lastSeen == Whereabouts::Dfu) {
                // The firmware is written; some boot loaders only start it on a power cycle.
                output.warning(fmt::format("{} stays in DFU mode: unplug and replug it to start "
                                           "the new firmware",
                                           serial));
                if (output.json()) {
                    output.record({{"serial", serial},
                                   {"model", model},
                                   {"updated", true},
                                   {"mode", "DFU"},
                                   {"previous", previous ? nlohmann::json(versionText(*previous))
                                                         : nlohmann::json()}});
                }
                return 0;
            }
            throw Error(ErrorCode::DeviceFailure,
                        fmt::format("the download completed, but {} did not come back within "
                                    "{} s{}: unplug and replug it; vexactl list then shows "
                                    "its firmware",
                                    serial, kReturnTimeout.count(),
                                    lastError.empty() ? "" : " (" + lastError + ")"),
                        {{"device", serial}});
        }

        const auto now = info->fwVersion;
        const auto expected = file.installsVersion();
        // The firmware reports the version of its image header; a DFU suffix only labels the
        // file, so a device that reports another version than its suffix is not an error.
        const bool headerVersion = file.header && file.header->valid() && expected &&
                                   compareVersions(file.header->version, *expected) == 0;
        // With expected 2.4.0 and a device reporting 2.3.9, a matching valid header makes this
        // throw; without one, the mismatch only warns. When expected is empty, no version is
        // compared.
        if (expected && compareVersions(now, *expected) != 0 && !headerVersion) {
            output.warning(fmt::format("the file's DFU suffix says firmware {}, but {} reports {}",
                                       versionText(*expected), serial, versionText(now)));
        } else if (expected && compareVersions(now, *expected) != 0) {
            throw Error(ErrorCode::DeviceFailure,
                        fmt::format("{} came back with firmware {}, not the file's {}: the "
                                    "update did not take",
                                    serial, versionText(now), versionText(*expected)),
                        {{"device", serial},
                         {"firmware", versionText(now)},
                         {"fileVersion", versionText(*expected)}});
        }
        if (output.json()) {
            output.record({{"serial", serial},
                           {"model", model},
                           {"updated", true},
                           {"mode", "APP"},
                           {"firmware", versionText(now)},
                           {"previous",
                            previous ? nlohmann::json(versionText(*previous)) : nlohmann::json()}});
        } else {
            output.out() << fmt::format("{} {} now runs firmware {}{}\n", model, serial,
                                        versionText(now),
                                        previous ? " (was " + versionText(*previous) + ")" : "");
        }
        return 0;
    }

    // A serial number or list index, resolved by openSelected in run.
    std::string device_;
    std::string file_;
    // Set on the device in download. When false, run first requires the external DFU library to be
    // usable.
    bool fallback_ = false;
    bool yes_ = false;
    bool allowOlder_ = false;
};

} // namespace

std::unique_ptr<Command> makeFwUpdateCommand() {
    return std::make_unique<FwUpdateCommand>();
}

} // namespace vexactl
