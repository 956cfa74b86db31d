/*
 * Runs one opened device. The constructor splits the session's parameters into meters and watched
 * readable values. start() launches a thread whose run() loop calls tickOnce() once per period
 * under mutex_, and each tick publishes changed values and throttled meter frames through
 * EventHub. A failed tick, or markLost() from a request, moves the worker to Lost through lose(),
 * which records the failure in PollHealth, announces the first one and calls onLost_. The loop
 * then exits, and polling does not resume by itself.
 */
#include "DeviceWorker.h"

#include <VexaHost/DeviceDescription.h>
#include <VexaHost/DeviceSession.h>
#include <VexaHost/MeterSelection.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/ParameterText.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>

namespace vexad {

namespace {

// Meters move at most this often on a page, whatever the polling period.
constexpr std::chrono::milliseconds kMeterFrameInterval{33};

// Gives the names used for "state" in describe(). The trailing return covers a value outside the
// enum.
const char* stateName(DeviceWorker::State state) {
    switch (state) {
    case DeviceWorker::State::Running:
        return "running";
    case DeviceWorker::State::Lost:
        return "lost";
    case DeviceWorker::State::Updating:
        return "updating";
    case DeviceWorker::State::Stopped:
        return "stopped";
    }
    return "stopped";
}

} // namespace

// id_, info_ and session_ read device_ after it was moved into, which works because device_ is
// declared, and so initialized, first.
DeviceWorker::DeviceWorker(std::shared_ptr<ORV::OrvaneDevice> device,
                           std::chrono::milliseconds period, EventHub& events, std::string location,
                           std::function<void()> onLost, std::shared_ptr<PollHealth> health)
    : device_(std::move(device)), id_(device_->deviceId()), info_(device_->deviceInfo()),
      period_(period), events_(events), location_(std::move(location)), onLost_(std::move(onLost)),
      health_(health ? std::move(health) : std::make_shared<PollHealth>(period, nullptr)),
      session_(vexa::host::sessionIfAny(*device_)) {
    // Without a session (DFU mode) nothing is watched, and start() will not poll.
    if (!session_) {
        return;
    }
    std::set<std::string> meterKeys;
    for (auto& param : vexa::host::meterParams(*session_, "")) {
        meterKeys.emplace(param.key());
        meters_.push_back(std::move(param));
    }
    // Meters change on every tick: they travel as meter frames, not as changes.
    for (auto& param : session_->getParams("")) {
        // A key that meterParams also returned goes only into meters_. last_ and watched_ are
        // pushed together, so index i means the same parameter in both.
        if (param.isReadable() && meterKeys.count(std::string(param.key())) == 0) {
            last_.push_back(param.get());
            watched_.push_back(std::move(param));
        }
    }
}

DeviceWorker::~DeviceWorker() {
    stop();
}

void DeviceWorker::start() {
    // A second call does nothing while a thread exists. Resetting stopRequested_ lets a worker run
    // again after stop().
    if (!session_ || thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(wakeMutex_);
        stopRequested_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void DeviceWorker::stop() {
    {
        std::lock_guard lock(wakeMutex_);
        // The flag is set under wakeMutex_ so that run() cannot miss it between checking the
        // predicate and going to sleep.
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DeviceWorker::beginUpdate() {
    // Stopping first means no tick runs while the state changes. Updating then keeps close() from
    // closing a device that the download is using.
    stop();
    std::lock_guard lock(mutex_);
    state_ = State::Updating;
}

void DeviceWorker::close() {
    stop();
    std::lock_guard lock(mutex_);
    if (state_ != State::Updating) {
        try {
            device_->close();
        } catch (const std::exception& e) {
            spdlog::debug("closing {}: {}", id_.serialNumber, e.what());
        }
    }
    state_ = State::Stopped;
}

nlohmann::json DeviceWorker::describe() const {
    auto object = vexa::host::describeDevice(id_, info_, session_.get());
    object["mode"] = inDfuMode() ? "DFU" : "APP";
    object["location"] = location_.empty() ? nlohmann::json() : nlohmann::json(location_);
    object["poll_ms"] = session_ ? period_.count() : 0;
    // "failing" replaces the state name whenever PollHealth reports a run of failures, except
    // while updating.
    object["state"] = failing() ? "failing" : stateName(state_.load());
    object["parameters"] = session_ != nullptr;
    object.update(health_->json());
    return object;
}

void DeviceWorker::run() {
    // The first wait ends at once, so the first tick comes right after start().
    auto next = std::chrono::steady_clock::now();
    while (true) {
        {
            std::unique_lock lock(wakeMutex_);
            // wait_until returns the predicate's value, so true means a stop was requested.
            if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) {
                return;
            }
        }
        next += period_;
        const auto now = std::chrono::steady_clock::now();
        // With a period of 50 ms and a tick that took 180 ms, next would lie 130 ms in the past,
        // so it becomes now plus 50 ms.
        if (next < now) {
            // Fell behind (a slow device, a suspended machine): keep the period from now on
            // instead of ticking in a burst.
            next = now + period_;
        }
        tickOnce();
        if (state_ != State::Running) {
            return;
        }
    }
}

void DeviceWorker::tickOnce() {
    std::lock_guard lock(mutex_);
    // The state is checked again under the lock because a request may have called markLost, or
    // beginUpdate may have run, since the last check.
    if (state_ != State::Running) {
        return;
    }
    try {
        device_->tick(false);
    } catch (const std::exception& e) {
        // lose() runs with mutex_ held, so onLost_ is called under it too.
        lose(e.what(), true);
        return;
    }
    if (health_->pollSucceeded()) {
        spdlog::info("{} answers again", id_.serialNumber);
        events_.publish("device", {{"type", "added"}, {"device", describe()}});
    }
    publishChanges();
    publishMeters();
}

void DeviceWorker::publishChanges() {
    nlohmann::json changes;
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        auto value = watched_[i].get();
        // Only values that differ from the last look are sent. last_ is updated so that each
        // change goes out once.
        if (value == last_[i]) {
            continue;
        }
        changes[std::string(watched_[i].key())] = {
            {"value", vexa::host::valueJson(value)},
            {"text", vexa::host::humanValue(watched_[i], value)}};
        last_[i] = std::move(value);
    }
    // changes stays null when nothing changed, since only assigning a key turns it into an object.
    if (!changes.is_null()) {
        events_.publish("changes", {{"serial", id_.serialNumber}, {"changes", std::move(changes)}});
    }
}

void DeviceWorker::publishMeters() {
    if (meters_.empty()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // With a 10 ms period, frames go out on about every fourth tick (0, 40, 80 ms). Skipping when
    // nobody watches leaves lastMeterFrame_ unchanged.
    if (now - lastMeterFrame_ < kMeterFrameInterval || !events_.wantsMeters(id_.serialNumber)) {
        return;
    }
    lastMeterFrame_ = now;
    nlohmann::json levels = nlohmann::json::object();
    for (const auto& meter : meters_) {
        levels[std::string(meter.key())] = vexa::host::valueJson(meter.get());
    }
    // The serial lets EventHub send the frame only to subscribers whose filter names this device.
    events_.publish("meters", {{"serial", id_.serialNumber}, {"levels", std::move(levels)}},
                    id_.serialNumber);
}

void DeviceWorker::markLost(const std::string& reason) {
    lose(reason, false);
}

void DeviceWorker::lose(const std::string& reason, bool pollError) {
    // Only the first loss counts. A request and the polling thread reporting the same loss publish
    // it once.
    if (state_ != State::Running) {
        return;
    }
    state_ = State::Lost;
    const auto failures = health_->failed(pollError);
    // failures counts the current run, so 1 means this failure starts a run and earns the "lost"
    // event.
    if (failures == 1) {
        spdlog::warn("{} stopped answering: {}", id_.serialNumber, reason);
        events_.publish("device", {{"type", "lost"},
                                   {"serial", id_.serialNumber},
                                   {"reason", reason},
                                   {"device", describe()}});
    } else {
        spdlog::debug("{} failed again ({} times in a row, next try in {} ms): {}",
                      id_.serialNumber, failures, health_->backoff().count(), reason);
    }
    if (onLost_) {
        onLost_();
    }
}

} // namespace vexad
