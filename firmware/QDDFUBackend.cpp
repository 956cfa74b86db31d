/*
 * Drives firmware downloads through the external DFU library's function table, after checking that
 * the library loaded once per process through a shared scope. enumerate and open list devices
 * through a short-lived Enumeration and read each identity from a probe handle; open picks its
 * device with findFirmwareTarget. doFWDownload reboots the chosen device into DFU mode, waits,
 * lists DFU-mode devices again and opens the match. It then loads the image into the library,
 * starts the upgrade and polls its status into the progress counter until it finishes. The
 * backend's device and image handles are shared by these methods; a Release guard closes and
 * unloads both on every exit, ending a running transfer first.
 */
#include <VexaAPI/QDDFUBackend.h>

#include "firmware/FirmwareTargetMatch.h"
#include "firmware/PellixDfuScope.h"
#include "firmware/QDDfuApi.h"
#include "firmware/QDDfuDevice.h"
#include "support/Clock.h"

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/TStatus.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

namespace ORV {

namespace {

using Exceptions::TryFallback;
using Exceptions::USBBackendException;
using namespace std::chrono_literals;

// Time a device is given to leave the bus and come back after a reboot; kSettleWait follows a
// finished upgrade.
constexpr auto kRestartWait = 10s;
constexpr auto kSettleWait = 2s;
constexpr auto kUpgradePollInterval = 200ms;
// Buffer size given to the library for string properties; the last byte is forced to a terminator,
// so at most 127 characters survive.
constexpr uint32_t kStringSize = 128;
constexpr uint32_t kRebootIntoDfu = QDDfuProperty::kModeDfu;
constexpr uint32_t kRebootIntoApplication = QDDfuProperty::kModeApplication;

QDDfuApi& api() {
    return QDDfuApi::mInstance;
}

// Calls a library function, or reports TSTATUS_NOT_AVAILABLE when the library lacks it.
template <typename Function, typename... Args> uint32_t call(Function function, Args... args) {
    // Callers compare the result with TSTATUS_SUCCESS, so a function the loaded library lacks
    // reads as an ordinary failure.
    return function != nullptr ? function(args...) : Pellix::TSTATUS_NOT_AVAILABLE;
}

// "<what> <status as signed decimal><separator>(<the library's text>)"
std::string failureText(const char* what, const char* separator, uint32_t status) {
    // The status is printed as signed: with what "StartUpgrade", separator ", " and status
    // 0xFFFFFFFF the text is "QDDFU StartUpgrade -1, (text)".
    return fmt::format("QDDFU {} {}{}({})", what, static_cast<int32_t>(status), separator,
                       api().ErrorText(status));
}

std::string filterLine(uint16_t vid, uint16_t pid) {
    // Hex with the 0x prefix, padded to six characters: vid 0x1a2b and pid 0x0c give "VID=0x1a2b,
    // PID=0x000c" and a newline.
    return fmt::format("VID={:#06x}, PID={:#06x}\n", vid, pid);
}

// An enumeration of the library, closed when it goes out of scope.
class Enumeration {
public:
    explicit Enumeration(const std::string& filter) {
        // On failure count_ is reset so no index is visited; the destructor still closes handle_
        // whenever it is nonzero.
        if (call(api().QDDFU_EnumerateUsbDfuDevices, filter.c_str(), &handle_, &count_, 0u, 0u,
                 0u) != Pellix::TSTATUS_SUCCESS) {
            count_ = 0;
        }
    }
    ~Enumeration() {
        if (handle_ != 0 && api().QDDFU_CloseEnumeration != nullptr) {
            api().QDDFU_CloseEnumeration(handle_);
        }
    }
    Enumeration(const Enumeration&) = delete;
    Enumeration& operator=(const Enumeration&) = delete;

    uint32_t count() const { return count_; }

    // Opens the index-th listed device into `device` (which must be empty).
    bool open(uint32_t index, QDDfuDevice& device) const {
        // Success also needs a nonzero handle, so a call that reports success without a device
        // counts as failure.
        return call(api().QDDFU_OpenDevice, handle_, index, device.receive(), 0u) ==
                   Pellix::TSTATUS_SUCCESS &&
               device.handle() != 0;
    }

private:
    uint32_t handle_ = 0;
    uint32_t count_ = 0;
};

// Any failure, including a missing library function, gives nullopt, so callers can tell an
// unreadable property from a zero.
std::optional<uint32_t> readNumber(uint32_t device, uint32_t property) {
    uint32_t value = 0;
    if (call(api().QDDFU_GetDevicePropertyUint, device, property, &value) !=
        Pellix::TSTATUS_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> readText(uint32_t device, uint32_t property) {
    char buffer[kStringSize] = {};
    if (call(api().QDDFU_GetDevicePropertyString, device, property, static_cast<char*>(buffer),
             kStringSize) != Pellix::TSTATUS_SUCCESS) {
        return std::nullopt;
    }
    // The library promises a terminated text; a library that fills the buffer must not make
    // us read past it.
    buffer[kStringSize - 1] = '\0';
    return std::string(buffer);
}

std::optional<OrvaneDeviceID> readIdentity(uint32_t device) {
    const auto vid = readNumber(device, QDDfuProperty::kVendorId);
    // Each read runs only when the one before succeeded; the first failure leaves serial empty and
    // callers skip the device.
    const auto pid = vid ? readNumber(device, QDDfuProperty::kProductId) : std::nullopt;
    auto serial = pid ? readText(device, QDDfuProperty::kSerialNumber) : std::nullopt;
    if (!serial) {
        return std::nullopt;
    }
    return OrvaneDeviceID{static_cast<uint16_t>(*vid), static_cast<uint16_t>(*pid),
                          std::move(*serial)};
}

// Truncates toward zero: 999 of 1000 bytes gives 99, and a zero total gives 0 rather than a
// division by zero.
int percentOf(uint64_t done, uint64_t total) {
    if (total == 0) {
        return 0;
    }
    const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    // A library that reports more than it was given must not push the counter outside 0..100.
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

void sleepFor(std::chrono::milliseconds duration) {
    // All waits of a download pass through the process clock from Support.
    Support::processClock()->sleepFor(duration);
}

} // namespace

// Created by the first libraryUsable call and never reset here, so it lasts for the life of the
// process.
std::unique_ptr<PellixDfuScope> QDDFUBackend::dfuScope;

namespace {
std::once_flag dfuScopeCreated;
} // namespace

QDDFUBackend::QDDFUBackend() {
    // Building a backend is enough to load the library; the result is ignored here and checked
    // again by each entry point.
    libraryUsable();
}

QDDFUBackend::~QDDFUBackend() {
    close();
    unloadImage();
}

bool QDDFUBackend::libraryUsable() {
    // Backends may be built on several threads at once; the library is loaded exactly once.
    std::call_once(dfuScopeCreated, [] { dfuScope = std::make_unique<PellixDfuScope>(); });
    return dfuScope->usable();
}

// Lists each device found for the configured pairs whose identity reads in full; with onlyDfuMode,
// a device whose mode cannot be read is left out too.
std::vector<OrvaneDeviceID> QDDFUBackend::enumerate(const OrvaneDeviceConf& conf,
                                                    bool onlyDfuMode) {
    std::vector<OrvaneDeviceID> ids;
    if (!libraryUsable()) {
        return ids;
    }
    std::string filter;
    // An empty pair list gives an empty filter, which is passed to the library as it is.
    for (const auto& [vid, pid] : conf.pairs) {
        filter += filterLine(vid, pid);
    }
    const Enumeration enumeration(filter);
    for (uint32_t index = 0; index < enumeration.count(); ++index) {
        // A new probe for each index, scoped to this pass of the loop.
        QDDfuDevice probe;
        if (!enumeration.open(index, probe)) {
            continue;
        }
        auto id = readIdentity(probe.handle());
        if (!id) {
            continue;
        }
        if (onlyDfuMode &&
            readNumber(probe.handle(), QDDfuProperty::kDeviceMode) != QDDfuProperty::kModeDfu) {
            continue;
        }
        ids.push_back(std::move(*id));
    }
    return ids;
}

// Probes every listed device first, then opens the chosen index once more into a new device.
bool QDDFUBackend::open(const OrvaneDeviceID& id) {
    if (!libraryUsable()) {
        return false;
    }
    const Enumeration enumeration(filterLine(id.vid, id.pid));
    // Every listed device is looked at before one is chosen, so that a device whose serial
    // only starts like the wanted one cannot win over the device itself.
    std::vector<OrvaneDeviceID> listed;
    // Kept parallel to listed: indexes[k] is the enumeration index of listed[k], since devices
    // that fail to open or read are skipped.
    std::vector<uint32_t> indexes;
    for (uint32_t index = 0; index < enumeration.count(); ++index) {
        QDDfuDevice probe;
        if (!enumeration.open(index, probe)) {
            continue;
        }
        if (auto found = readIdentity(probe.handle())) {
            listed.push_back(std::move(*found));
            indexes.push_back(index);
        }
    }
    const auto chosen = findFirmwareTarget(listed, id, true);
    if (!chosen) {
        return false;
    }
    // Any device held before is dropped first; on failure device stays null, so isOpened reports
    // false.
    device.reset();
    auto opened = std::make_unique<QDDfuDevice>();
    if (!enumeration.open(indexes[*chosen], *opened)) {
        return false;
    }
    device = std::move(opened);
    return true;
}

void QDDFUBackend::close() {
    device.reset();
}

bool QDDFUBackend::isOpened() const {
    return device != nullptr;
}

void QDDFUBackend::unloadImage() {
    // The handle is cleared even when the library has no unload function, so a second call does
    // nothing.
    if (imageHandle != 0 && api().QDDFU_UnloadFirmwareImage != nullptr) {
        api().QDDFU_UnloadFirmwareImage(imageHandle);
    }
    imageHandle = 0;
}

// Unreadable numbers become 0 and unreadable texts empty; a mode that cannot be read counts as not
// in DFU.
std::optional<OrvaneDeviceInfo> QDDFUBackend::deviceInfo() {
    if (!device) {
        return std::nullopt;
    }
    const uint32_t handle = device->handle();
    OrvaneDeviceInfo info;
    info.vid = static_cast<uint16_t>(readNumber(handle, QDDfuProperty::kVendorId).value_or(0));
    info.pid = static_cast<uint16_t>(readNumber(handle, QDDfuProperty::kProductId).value_or(0));
    const auto release = readNumber(handle, QDDfuProperty::kReleaseNumber).value_or(0);
    const auto mode = readNumber(handle, QDDfuProperty::kDeviceMode).value_or(0);
    info.serialNumber = readText(handle, QDDfuProperty::kSerialNumber).value_or("");
    info.manufacturer = readText(handle, QDDfuProperty::kManufacturer).value_or("");
    info.product = readText(handle, QDDfuProperty::kProduct).value_or("");
    info.releaseNumber = releaseNumberFromBcd(static_cast<uint16_t>(release));
    info.inDFU = mode == QDDfuProperty::kModeDfu;
    return info;
}

bool QDDFUBackend::doFWDownload(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                                const std::vector<uint8_t>& image, std::atomic<int>& progress,
                                const IOrvaneDeviceBackend::FWDownloadOptions& options) {
    if (!libraryUsable()) {
        throw TryFallback("QDDFU dll not loaded");
    }
    // The option becomes the library's 0 or 1 flag, passed to both reboots and to StartUpgrade.
    const uint32_t flag = options.libraryFlag ? 1 : 0;

    // Whatever ends the download, the library gets its device and image handles back, and a
    // transfer still under way is ended first.
    struct Release {
        // Refers to the backend itself, so it acts on whichever device and image the backend holds
        // when the scope ends.
        QDDFUBackend& backend;
        bool upgradeRunning = false;
        ~Release() {
            if (upgradeRunning && backend.device && api().QDDFU_FinishUpgrade != nullptr) {
                api().QDDFU_FinishUpgrade(backend.device->handle(), 0);
            }
            backend.close();
            backend.unloadImage();
        }
    } release{*this};

    if (!open(id)) {
        throw TryFallback("QDDFU failed to open device");
    }
    // The handle from this open is dropped right after the reboot call, and the DFU-mode device is
    // found by a new enumeration; ALREADY_DONE goes on without waiting.
    uint32_t status = call(api().QDDFU_RebootDevice, device->handle(), kRebootIntoDfu, flag);
    close();
    unloadImage();
    if (status == Pellix::TSTATUS_SUCCESS) {
        // The device leaves the bus and comes back in DFU mode.
        sleepFor(kRestartWait);
    } else if (status != Pellix::TSTATUS_ALREADY_DONE) {
        throw USBBackendException(failureText("RebootDevice", " ", status));
    }

    // The configured pairs are listed again, keeping only devices that report DFU mode.
    const std::vector<OrvaneDeviceID> inDfu = enumerate(conf, true);
    OrvaneDeviceID target;
    if (options.matchSerialNumber) {
        // Only the serial numbers are compared: the DFU-mode product ID differs.
        const auto chosen = findFirmwareTarget(inDfu, id, false);
        if (!chosen) {
            throw TryFallback("QDDFU Enumerate after DFU reset failed");
        }
        target = inDfu[*chosen];
    } else {
        // Without serial matching exactly one DFU-mode device is accepted; two or more throw an
        // error that is not a fallback.
        if (inDfu.size() > 1) {
            throw USBBackendException(
                "QDDFU SN check disabled and multiple devices in DFU mode found.");
        }
        if (inDfu.empty()) {
            throw TryFallback("QDDFU Enumerate after DFU reset failed");
        }
        target = inDfu.front();
    }
    if (!open(target)) {
        throw TryFallback("QDDFU failed to open device in DFU");
    }

    // The image goes to the library from the caller's buffer; the handle written to imageHandle is
    // the one Release unloads.
    status = call(api().QDDFU_LoadFirmwareFromBuffer, static_cast<const void*>(image.data()),
                  static_cast<uint64_t>(image.size()), 1u, &imageHandle, 1u);
    if (status != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException(failureText("LoadFirmwareFromBuffer", ", ", status));
    }
    status = call(api().QDDFU_StartUpgrade, device->handle(), imageHandle, 0u, flag);
    if (status != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException(failureText("StartUpgrade", ", ", status));
    }
    // From here on, a throw makes Release call FinishUpgrade before closing.
    release.upgradeRunning = true;

    // The library reports no time-out of its own; its transfer ends in state 3 or 4.
    for (;;) {
        sleepFor(kUpgradePollInterval);
        uint32_t state = 0;
        uint64_t done = 0;
        uint64_t total = 0;
        // Preset to failure; it is reported only when the state is kFailed.
        uint32_t errorCode = Pellix::TSTATUS_FAILED;
        status =
            call(api().QDDFU_GetUpgradeStatus, device->handle(), &state, &done, &total, &errorCode);
        // A failed call or a failed state leaves the loop by throwing; any other state updates
        // progress and waits another poll interval.
        if (status == Pellix::TSTATUS_SUCCESS && state != QDDfuUpgradeState::kFailed) {
            progress.store(percentOf(done, total));
            if (state == QDDfuUpgradeState::kFinished) {
                break;
            }
            continue;
        }
        // Release ends the upgrade, closes the device and gives the image back.
        if (status != Pellix::TSTATUS_SUCCESS) {
            throw USBBackendException(failureText("GetUpgradeStatus", ", ", status));
        }
        throw USBBackendException(failureText("GetUpgradeStatus error", ", ", errorCode));
    }

    progress.store(100);
    // Cleared before FinishUpgrade, so a failing finish is not followed by a second one from
    // Release.
    release.upgradeRunning = false;
    status = call(api().QDDFU_FinishUpgrade, device->handle(), 0u);
    if (status != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException(failureText("FinishUpgrade", ", ", status));
    }
    sleepFor(kSettleWait);

    if (options.rebootToApplication) {
        // A device that restarts by itself after the transfer may already be gone; the
        // result says nothing about the download.
        call(api().QDDFU_RebootDevice, device->handle(), kRebootIntoApplication, flag);
        close();
        unloadImage();
        sleepFor(kRestartWait);
    }
    // Without the reboot this releases the device and image; after it, both are already cleared
    // and these calls change nothing.
    close();
    unloadImage();
    return true;
}

} // namespace ORV
