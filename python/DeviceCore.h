#pragma once

#include <VexaHost/DeviceDirectory.h>
#include <VexaHost/FirmwareUpdate.h>
#include <VexaHost/ProfileApplication.h>
#include <VexaHost/SettingAssignment.h>

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexa::python {

// One opened device and its parameter session, without anything of Python: the Python
// handle and a watch's ticking thread share it. The library lets one thread at a time use a
// device and its session, so every member below the mutex is used with it held (the Lock
// argument says so); no Python call is made while it is held.
//
// Values written from Python are checked at once and staged here; they reach the device
// together (the host layer's apply-assignments operation) on commit(), refresh(), a watch's
// tick or close().
class DeviceCore {
public:
    using Lock = std::unique_lock<std::mutex>;

    // Opens the device `selector` (serial number or list index) of `directory`, in
    // application or DFU mode. Errors as DeviceDirectory::openSelected.
    DeviceCore(vexa::host::DeviceDirectory directory, std::string_view selector);
    ~DeviceCore();
    DeviceCore(const DeviceCore&) = delete;
    DeviceCore& operator=(const DeviceCore&) = delete;

    std::mutex& mutex() const { return mutex_; }
    const ORV::OrvaneDeviceID& id() const { return id_; }

    // Error unless the device is open, still there and has parameters.
    void checkUsable(const Lock& lock) const;
    bool isClosed(const Lock&) const { return !device_; }
    bool isGone() const { return gone_.load(std::memory_order_relaxed); }
    // Whether this thread holds the device for a firmware update (whose progress callback
    // must not wait for the device).
    bool isBusyOnThisThread() const { return busyThread_.load() == std::this_thread::get_id(); }
    // Every field of the session in catalogue order; empty in DFU mode. Changes only when
    // the device is opened again (reopen()).
    const std::vector<ORV::SessionAPI::Param>& params(const Lock&) const { return params_; }
    const ORV::SessionAPI* session(const Lock&) const { return session_.get(); }
    ORV::OrvaneDevice* device(const Lock&) const { return device_.get(); }
    // The device's information as it was opened.
    std::optional<ORV::OrvaneDeviceInfo> info(const Lock&) const;

    // The staged value of field `index`, if any.
    const ORV::ParamValue* staged(const Lock&, std::size_t index) const {
        return stagedCount_ == 0 ? nullptr : stagedValue(index);
    }
    // Checks `value` for field `index` as `vexactl set` checks it and stages it; Error
    // (read-only, invalid-value) and nothing staged when it does not fit.
    void stage(const Lock& lock, std::size_t index, nlohmann::json value);
    // Writes the staged values now (all or nothing) and forgets them.
    void commit(const Lock& lock);
    // Writes `assignments` now, all or nothing, with what is staged for other keys.
    vexa::host::AssignmentReport apply(const Lock& lock,
                                       std::vector<vexa::host::Assignment> assignments);
    // Commits, then reads every polled message; returns the fields that changed.
    std::vector<std::size_t> refresh(const Lock& lock);
    // Reads the messages of `params` now.
    void read(const Lock& lock, const std::vector<ORV::SessionAPI::Param>& params);

    // The profile text `vexactl save` writes, read fresh from the device.
    std::string profileText(const Lock& lock);
    vexa::host::ProfileApplication loadProfile(const Lock& lock, const std::string& text,
                                               const std::string& source, bool dryRun);

    // Installs firmware, then opens the restarted device again.
    vexa::host::FirmwareUpdateResult
    updateFirmware(const Lock& lock, const vexa::host::FirmwareFile& file,
                   const vexa::host::FirmwareUpdateOptions& options,
                   const vexa::host::FirmwareProgress& progress);

    // Writes what is staged (unless `commitStaged` is false or the device is gone) and
    // closes the device. Closing twice does nothing.
    void close(const Lock& lock, bool commitStaged);

    // Runs `operation`; a device failure (or a library exception) becomes Error
    // (device-failure), with "gone": true in its details when the device has left the bus.
    template <class Operation> decltype(auto) guarded(const Lock& lock, Operation&& operation) {
        try {
            return operation();
        } catch (...) {
            failed(lock, std::current_exception());
        }
    }

private:
    struct Staged {
        std::size_t index;
        vexa::host::Assignment assignment;
        ORV::ParamValue value;
    };

    void open(const Lock& lock);
    const ORV::ParamValue* stagedValue(std::size_t index) const;
    std::vector<vexa::host::Assignment> takeStaged(const Lock& lock);
    [[noreturn]] void failed(const Lock& lock, std::exception_ptr exception);
    [[noreturn]] void raiseGone(const std::string& reason) const;

    mutable std::mutex mutex_;
    const vexa::host::DeviceDirectory directory_;
    // Null once closed.
    std::shared_ptr<ORV::OrvaneDevice> device_;
    const ORV::OrvaneDeviceID id_;
    std::shared_ptr<ORV::SessionAPI> session_;
    std::vector<ORV::SessionAPI::Param> params_;
    std::vector<std::string> polledMessages_;
    std::vector<Staged> staged_;
    std::size_t stagedCount_ = 0;
    std::atomic<bool> gone_{false};
    std::atomic<std::thread::id> busyThread_{};
};

} // namespace vexa::python
