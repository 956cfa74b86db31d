/*
 * Runs a firmware update end to end: checkFirmwareUpdate validates the file, the device and the
 * DFU engine; download runs the asynchronous transfer while it reports progress; findBack then
 * polls the bus until the device returns in application mode and checks the version it reports.
 * Devices are found again by serial number through the DeviceDirectory, because the device can
 * re-enumerate in DFU mode. Both timeouts and the poll interval come from FirmwareUpdateOptions.
 * Each failure is thrown as an Error whose text depends on where the device was last seen.
 */
#include <VexaHost/FirmwareUpdate.h>

#include <VexaHost/Error.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/Version.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <thread>

namespace vexa::host {

namespace {

// Serial numbers are compared without regard to case and must have equal length.
bool sameSerial(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool isDfuModeId(const ORV::OrvaneDeviceID& id) {
    // Slot numbers run from 1 through kVexaModelSlotCount inclusive. An ID counts as DFU mode if
    // any slot's DFU set accepts its VID and PID.
    for (std::size_t slot = 1; slot <= ORV::kVexaModelSlotCount; ++slot) {
        if (ORV::vexaDfuModeSet(static_cast<ORV::VexaModelSlot>(slot))
                .isVIDPIDCompatible(id.vid, id.pid)) {
            return true;
        }
    }
    return false;
}

enum class Whereabouts { Absent, Application, Dfu };

// Also returns "absent" for any value outside the enumerators. The name goes into the error
// details as the device state.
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

struct Sighting {
    Whereabouts where = Whereabouts::Absent;
    // Null when where is Absent.
    std::shared_ptr<ORV::OrvaneDevice> device;
};

// The device with `serial` on the bus now, in application mode when it shows in both.
Sighting lookFor(const DeviceDirectory& directory, const std::string& serial) {
    // An application-mode match returns at once. A DFU-mode match is kept, and a later DFU match
    // replaces it.
    Sighting sighting;
    for (const auto& device : directory.enumerate()) {
        const auto id = device->deviceId();
        if (!sameSerial(id.serialNumber, serial)) {
            continue;
        }
        if (!isDfuModeId(id)) {
            return {Whereabouts::Application, device};
        }
        sighting = {Whereabouts::Dfu, device};
    }
    return sighting;
}

std::size_t bytesOf(int percent, std::size_t total) {
    // Multiplies before dividing, which keeps precision: 37 percent of 1000 bytes gives 370.
    // Percentages outside 0 to 100 are clamped first.
    return total * static_cast<std::size_t>(std::clamp(percent, 0, 100)) / 100;
}

// Where the device went says what the user can do next.
[[noreturn]] void downloadFailed(const DeviceDirectory& directory, const std::string& serial,
                                 const std::string& reason, const FirmwareUpdateOptions& options) {
    Sighting sighting;
    const auto deadline = std::chrono::steady_clock::now() + options.reappearTimeout;
    // Looks at least once even if the timeout is zero. It stops at the first sighting in either
    // mode, or at the deadline.
    while (true) {
        try {
            sighting = lookFor(directory, serial);
        } catch (const std::exception&) {
            // A failing enumeration counts as absent and does not end the wait early.
            sighting = {};
        }
        if (sighting.where != Whereabouts::Absent || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(options.pollInterval);
    }
    std::string next;
    switch (sighting.where) {
    case Whereabouts::Absent:
        next = fmt::format("{} is no longer on the bus: it may have been unplugged. Plug it "
                           "back in; once it shows in DFU mode, run the same update again to "
                           "install the firmware",
                           serial);
        break;
    case Whereabouts::Dfu:
        next = fmt::format("{} is in DFU mode without complete firmware: run the same update "
                           "again to install it",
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

void download(const DeviceDirectory& directory, ORV::OrvaneDevice& device,
              const ORV::OrvaneDeviceFWHolder& holder, const FirmwareUpdateOptions& options,
              const FirmwareProgress& progress) {
    const auto serial = device.deviceId().serialNumber;
    const auto total = holder.image.size();
    // Must be set before the download starts, because it picks which DFU engine
    // doStartAsyncFWDownload uses.
    device.setFWDownloadFallback(options.fallback);
    // Written by the asynchronous download and read here while polling, so it has to be atomic.
    std::atomic<int> percent{0};
    const auto report = [&] {
        if (progress) {
            progress(bytesOf(percent.load(), total), total);
        }
    };
    // Reports 0 bytes first, then every poll interval, then a final report that only runs on
    // success.
    report();
    std::string failure;
    try {
        auto done = device.doAsyncFWDownload(holder, percent);
        while (done.wait_for(options.pollInterval) != std::future_status::ready) {
            report();
        }
        // A download that finishes with 0 counts as failed, just like an exception.
        if (done.get() == 0) {
            failure = "the download did not complete";
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Called outside the catch block, so its throw is not caught by the handler above.
    if (!failure.empty()) {
        downloadFailed(directory, serial, failure, options);
    }
    report();
}

FirmwareUpdateResult findBack(const DeviceDirectory& directory, const FirmwareFile& file,
                              FirmwareUpdateResult result, const FirmwareUpdateOptions& options) {
    const auto& serial = result.serial;
    const auto deadline = std::chrono::steady_clock::now() + options.returnTimeout;
    Whereabouts lastSeen = Whereabouts::Absent;
    std::string lastError;
    std::optional<ORV::OrvaneDeviceInfo> info;
    // Each attempt opens the device, reads its info and closes it. Any exception is recorded and
    // retried until the deadline.
    while (!info && std::chrono::steady_clock::now() < deadline) {
        try {
            const auto sighting = lookFor(directory, serial);
            lastSeen = sighting.where;
            if (sighting.where == Whereabouts::Application) {
                // Right after it arrives the device node may not be ready yet: retried.
                sighting.device->open(false);
                info = sighting.device->deviceInfo();
                sighting.device->close();
            }
        } catch (const std::exception& e) {
            lastError = e.what();
            info.reset();
        }
        if (!info) {
            std::this_thread::sleep_for(options.pollInterval);
        }
    }
    if (!info) {
        // A device still in DFU mode at the deadline is not an error: the result is returned with
        // a warning and without now.
        if (lastSeen == Whereabouts::Dfu) {
            // The firmware is written; some boot loaders only start it on a power cycle.
            result.warnings.push_back(fmt::format(
                "{} stays in DFU mode: unplug and replug it to start the new firmware", serial));
            return result;
        }
        throw Error(
            ErrorCode::DeviceFailure,
            fmt::format(
                "the download completed, but {} did not come back within {} s{}: "
                "unplug and replug it; the device list then shows its firmware",
                serial,
                std::chrono::duration_cast<std::chrono::seconds>(options.returnTimeout).count(),
                lastError.empty() ? "" : " (" + lastError + ")"),
            {{"device", serial}});
    }

    const auto now = info->fwVersion;
    const auto expected = file.installsVersion();
    // The firmware reports the version of its image header; a DFU suffix only labels the
    // file, so a device that reports another version than its suffix is not an error.
    const bool headerVersion = file.header && file.header->valid() && expected &&
                               compareVersions(file.header->version, *expected) == 0;
    // When the device's version differs from the file's, the outcome depends on the image header.
    // If the header's version agrees with the file's, the mismatch is an error; otherwise it is
    // only a warning. For example, with file 2.1 and device 2.0, a header saying 2.1 throws, while
    // a header saying 2.0 or no valid header warns.
    if (expected && compareVersions(now, *expected) != 0 && !headerVersion) {
        result.warnings.push_back(fmt::format("the file's DFU suffix says firmware {}, but {} "
                                              "reports {}",
                                              versionText(*expected), serial, versionText(now)));
    } else if (expected && compareVersions(now, *expected) != 0) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("{} came back with firmware {}, not the file's {}: the update "
                                "did not take",
                                serial, versionText(now), versionText(*expected)),
                    {{"device", serial},
                     {"firmware", versionText(now)},
                     {"fileVersion", versionText(*expected)}});
    }
    // Set both when the versions match and when the mismatch only warns.
    result.now = now;
    return result;
}

} // namespace

FirmwareVerdict checkFirmwareUpdate(ORV::OrvaneDevice& device, const FirmwareFile& file,
                                    const FirmwareUpdateOptions& options) {
    // Checks run in order: file usable, then suitable for the device, then the DFU engine. The
    // first failure throws.
    if (!file.holder) {
        throw Error(ErrorCode::InvalidFirmware,
                    fmt::format("{} is not a firmware file the library takes: {}", file.name,
                                file.problem()),
                    {{"file", file.name}});
    }
    auto verdict = judgeFirmware(device, *file.holder, file.name, options.allowOlder);
    if (verdict.refusal) {
        throw *verdict.refusal;
    }
    // The external library is checked only when the library's own engine (fallback) is not chosen.
    if (!options.fallback && vexaapi_dependencyCheck() != 0) {
        throw Error(ErrorCode::DfuLibraryMissing,
                    "the external DFU library (libqdusbdfuapi.so) is not installed or not "
                    "usable: download with the library's own DFU engine instead (fallback)");
    }
    return verdict;
}

FirmwareUpdateResult updateFirmware(const DeviceDirectory& directory, ORV::OrvaneDevice& device,
                                    const FirmwareFile& file, const FirmwareUpdateOptions& options,
                                    const FirmwareProgress& progress) {
    const auto verdict = checkFirmwareUpdate(device, file, options);
    FirmwareUpdateResult result;
    const auto id = device.deviceId();
    result.serial = id.serialNumber;
    result.model = modelName(id);
    // Captured before the download. It is empty when the device was in DFU mode, since
    // judgeFirmware then reads no version.
    result.previous = verdict.current;
    download(directory, device, *file.holder, options, progress);
    return findBack(directory, file, std::move(result), options);
}

} // namespace vexa::host
