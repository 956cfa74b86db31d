/*
 * Keeps one opened device, its session, its field list and the values staged for it; each
 * operation takes the Lock as proof that the mutex is held. open() rebuilds the fields and the
 * polled message list whenever a device is opened. stage() checks values early so that commit(),
 * apply(), refresh() and close() can write them together. Device calls run through guarded(),
 * whose failed() looks for the serial number on the bus to decide whether the device is gone.
 */
#include "DeviceCore.h"

#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/Profile.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace vexa::python {

using vexa::host::Error;
using vexa::host::ErrorCode;

namespace {

// Lengths must match first; then bytes are compared ignoring ASCII case, so "ab12" matches "AB12".
bool sameSerial(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Members are initialised in declaration order, so the device is opened from the moved-in
// directory_ and id_ is read from the opened device_; reordering those members would break this.
DeviceCore::DeviceCore(vexa::host::DeviceDirectory directory, std::string_view selector)
    : directory_(std::move(directory)), device_(directory_.openSelected(selector, true)),
      id_(device_->deviceId()) {
    Lock lock(mutex_);
    open(lock);
}

// Closes without committing, so staged values are dropped.
DeviceCore::~DeviceCore() {
    Lock lock(mutex_);
    try {
        close(lock, false);
    } catch (const std::exception&) {
        // Closing a device that went away fails; there is nothing left to release.
    }
}

// All per-device state is cleared before the session check, so a device in DFU mode ends with no
// fields, no polled messages and nothing staged. Polled messages are those of readable tick
// fields, each listed once in first-seen order. The back() test skips the search when consecutive
// fields share a message.
void DeviceCore::open(const Lock&) {
    session_ = vexa::host::sessionIfAny(*device_);
    params_.clear();
    polledMessages_.clear();
    staged_.clear();
    stagedCount_ = 0;
    if (!session_) {
        return;
    }
    params_ = session_->getParams("");
    for (const auto& param : params_) {
        if (!param.isTick() || !param.isReadable()) {
            continue;
        }
        auto message = vexa::host::messageKeyOf(param.key());
        if (polledMessages_.empty() || polledMessages_.back() != message) {
            if (std::find(polledMessages_.begin(), polledMessages_.end(), message) ==
                polledMessages_.end()) {
                polledMessages_.push_back(std::move(message));
            }
        }
    }
}

std::optional<ORV::OrvaneDeviceInfo> DeviceCore::info(const Lock&) const {
    return device_ ? device_->deviceInfo() : std::nullopt;
}

// The checks run in this order: closed, then gone, then DFU mode. A device that went away and was
// then closed therefore reports itself closed.
void DeviceCore::checkUsable(const Lock&) const {
    if (!device_) {
        throw Error(
            ErrorCode::Usage,
            fmt::format("{} is closed: open it again from vexaapi.devices()", id_.serialNumber),
            {{"device", id_.serialNumber}});
    }
    if (gone_.load(std::memory_order_relaxed)) {
        raiseGone("it was unplugged");
    }
    if (!session_) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("{} has no parameters: it is in DFU mode (install firmware with "
                                "update_firmware)",
                                id_.serialNumber),
                    {{"device", id_.serialNumber}});
    }
}

const ORV::ParamValue* DeviceCore::stagedValue(std::size_t index) const {
    for (const auto& staged : staged_) {
        if (staged.index == index) {
            return &staged.value;
        }
    }
    return nullptr;
}

// checkedValue throws before staged_ is touched, so a rejected value leaves earlier staging
// intact, and params_.at throws for an index past the fields. Staging an index again replaces its
// value in place.
void DeviceCore::stage(const Lock& lock, std::size_t index, nlohmann::json value) {
    checkUsable(lock);
    const auto& param = params_.at(index);
    auto checked = vexa::host::checkedValue(param, value);
    for (auto& staged : staged_) {
        if (staged.index == index) {
            staged.assignment.value = std::move(value);
            staged.value = std::move(checked);
            return;
        }
    }
    // stagedCount_ mirrors staged_.size(), so staged() returns null without searching when nothing
    // is staged.
    staged_.push_back({index, {std::string(param.key()), std::move(value)}, std::move(checked)});
    stagedCount_ = staged_.size();
}

std::vector<vexa::host::Assignment> DeviceCore::takeStaged(const Lock&) {
    std::vector<vexa::host::Assignment> assignments;
    for (auto& staged : staged_) {
        assignments.push_back(std::move(staged.assignment));
    }
    staged_.clear();
    stagedCount_ = 0;
    return assignments;
}

// Checks usability even with nothing staged, so calling it on a closed or gone device always
// raises.
void DeviceCore::commit(const Lock& lock) {
    checkUsable(lock);
    if (staged_.empty()) {
        return;
    }
    // Forgotten whatever happens: the error says what became of them.
    auto assignments = takeStaged(lock);
    guarded(lock, [&] { vexa::host::applyAssignments(*session_, *device_, assignments); });
}

// Staged entries for other keys come first, then the given ones. With a and b staged and b and c
// given, `all` is a, b (given), c and stagedCount is 1, so the report's first setting is dropped.
// If the write fails, guarded() throws before staged_ is cleared.
vexa::host::AssignmentReport DeviceCore::apply(const Lock& lock,
                                               std::vector<vexa::host::Assignment> assignments) {
    checkUsable(lock);
    // What is staged for other keys goes along; a key given here wins over its staged value.
    std::vector<vexa::host::Assignment> all;
    for (const auto& staged : staged_) {
        const bool given = std::any_of(assignments.begin(), assignments.end(), [&](const auto& a) {
            return a.key == staged.assignment.key;
        });
        if (!given) {
            all.push_back(staged.assignment);
        }
    }
    const std::size_t stagedCount = all.size();
    all.insert(all.end(), assignments.begin(), assignments.end());
    auto report =
        guarded(lock, [&] { return vexa::host::applyAssignments(*session_, *device_, all); });
    staged_.clear();
    stagedCount_ = 0;
    // Report only what was asked for here.
    report.settings.erase(report.settings.begin(),
                          report.settings.begin() + static_cast<std::ptrdiff_t>(stagedCount));
    return report;
}

// The staged indices are collected before commit() empties staged_. A field counts as changed when
// it is readable and is either a tick field whose value changed, or one just written.
std::vector<std::size_t> DeviceCore::refresh(const Lock& lock) {
    // What is written now changes when it is read back, before the polled reads below.
    std::vector<std::size_t> written;
    for (const auto& staged : staged_) {
        written.push_back(staged.index);
    }
    commit(lock);
    guarded(lock, [&] {
        for (const auto& message : polledMessages_) {
            vexa::host::readMessage(*session_, *device_, message);
        }
    });
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const bool wasWritten = std::find(written.begin(), written.end(), i) != written.end();
        if (params_[i].isReadable() &&
            ((params_[i].isTick() && params_[i].has_changed()) || wasWritten)) {
            changed.push_back(i);
        }
    }
    return changed;
}

// Each message is read once, however many of its fields are listed.
void DeviceCore::read(const Lock& lock, const std::vector<ORV::SessionAPI::Param>& params) {
    checkUsable(lock);
    std::vector<std::string> messages;
    for (const auto& param : params) {
        auto message = vexa::host::messageKeyOf(param.key());
        if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
            messages.push_back(std::move(message));
        }
    }
    guarded(lock, [&] {
        for (const auto& message : messages) {
            vexa::host::readMessage(*session_, *device_, message);
        }
    });
}

// Commits first so the profile includes staged values, and rereads the profile's settings before
// building it. The JSON uses two-space indents, keeps non-ASCII text, replaces invalid UTF-8
// rather than throwing, and ends with a newline.
std::string DeviceCore::profileText(const Lock& lock) {
    commit(lock);
    const auto settings = vexa::host::profileSettings(*session_);
    read(lock, settings);
    const auto profile = vexa::host::makeProfile(*device_, *session_);
    return profile.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

vexa::host::ProfileApplication DeviceCore::loadProfile(const Lock& lock, const std::string& text,
                                                       const std::string& source, bool dryRun) {
    // Parsed before committing, so a malformed profile fails before anything is written.
    const auto profile = vexa::host::parseProfile(text, source);
    commit(lock);
    return guarded(lock,
                   [&] { return vexa::host::applyProfile(*device_, profile, source, dryRun); });
}

// Unlike the other operations, this one works in DFU mode: checkUsable runs only on a closed
// device, to raise its error, and commit runs only when there is a session.
vexa::host::FirmwareUpdateResult
DeviceCore::updateFirmware(const Lock& lock, const vexa::host::FirmwareFile& file,
                           const vexa::host::FirmwareUpdateOptions& options,
                           const vexa::host::FirmwareProgress& progress) {
    if (!device_) {
        checkUsable(lock);
    }
    if (gone_.load()) {
        raiseGone("it was unplugged");
    }
    // Staged values are written first: the update restarts the device.
    if (session_) {
        commit(lock);
    }
    // busyThread_ names this thread while the update runs; NotBusy clears it on every exit,
    // including an exception from the update.
    busyThread_.store(std::this_thread::get_id());
    struct NotBusy {
        std::atomic<std::thread::id>& thread;
        ~NotBusy() { thread.store(std::thread::id()); }
    } notBusy{busyThread_};
    // Not run through guarded(). If it throws, the device stays open as it was and is not
    // reopened.
    auto result = vexa::host::updateFirmware(directory_, *device_, file, options, progress);
    session_.reset();
    params_.clear();
    try {
        device_->close();
    } catch (const std::exception&) {
    }
    // Found again by the serial number in id_; open() then rebuilds the session and fields for the
    // restarted device.
    device_ = directory_.openSelected(id_.serialNumber, true);
    open(lock);
    return result;
}

// A commit failure is held until the device is closed and then rethrown, so a failing write still
// leaves the device closed.
void DeviceCore::close(const Lock& lock, bool commitStaged) {
    if (!device_) {
        return;
    }
    std::exception_ptr failure;
    if (commitStaged && !gone_.load() && !staged_.empty() && session_) {
        try {
            commit(lock);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    params_.clear();
    session_.reset();
    try {
        device_->close();
    } catch (const std::exception&) {
        // A device that went away cannot be closed any further.
    }
    // With device_ null, checkUsable reports the device closed and a second close returns at once.
    device_.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void DeviceCore::raiseGone(const std::string& reason) const {
    throw Error(ErrorCode::DeviceFailure, fmt::format("{} is gone: {}", id_.serialNumber, reason),
                {{"device", id_.serialNumber}, {"gone", true}});
}

// Errors other than device-failure and write-refused are rethrown unchanged, as is anything not
// derived from std::exception. Otherwise the bus is searched. If no device has the serial, or
// enumeration throws, the device counts as gone. If it is present, an Error is rethrown as is and
// any other exception becomes a device-failure Error.
void DeviceCore::failed(const Lock&, std::exception_ptr exception) {
    std::string reason;
    try {
        std::rethrow_exception(exception);
    } catch (const Error& e) {
        if (e.code() != ErrorCode::DeviceFailure && e.code() != ErrorCode::WriteRefused) {
            throw;
        }
        reason = e.what();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // Whether the device left the bus decides between a failing and a gone device.
    bool present = false;
    try {
        for (const auto& device : directory_.enumerate()) {
            if (sameSerial(device->deviceId().serialNumber, id_.serialNumber)) {
                present = true;
                break;
            }
        }
    } catch (const std::exception&) {
    }
    if (!present) {
        // Set before raising, so every later checkUsable call fails at once as gone.
        gone_.store(true);
        raiseGone(fmt::format("it is no longer on the bus ({})", reason));
    }
    try {
        std::rethrow_exception(exception);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(ErrorCode::DeviceFailure, fmt::format("{}: {}", id_.serialNumber, e.what()),
                    {{"device", id_.serialNumber}});
    }
}

} // namespace vexa::python
