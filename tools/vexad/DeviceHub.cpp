/*
 * Keeps one DeviceWorker for each open device and brings that list in line with the bus. The
 * detector and the workers only call rescan, which sets a flag and wakes the hub's own thread. run
 * then reaps finished firmware jobs and calls reconcile, which drops gone or stopped workers,
 * reopens failing ones whose back-off has passed and opens newly listed devices. A serial in
 * updating_ belongs to a firmware job on its own thread, and reconcile leaves it alone. mutex_
 * guards the workers, jobs, updating_ and lastMode_, while wakeMutex_ guards the wake-up state and
 * retry counts.
 */
#include "DeviceHub.h"
#include <VexaHost/TextCase.h>

#include "ApiError.h"
#include "DeviceLocation.h"

#include <VexaHost/Version.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

namespace vexad {

namespace {

// A device that was found but would not open is tried again this often, this many times
// (udev may still be applying permissions; a device may be busy restarting).
constexpr std::chrono::milliseconds kRetryPeriod{1000};
constexpr unsigned kRetries = 10;

// Identity is vendor, product and serial, so the same serial under another product id counts as a
// different device.
bool sameIdentity(const ORV::OrvaneDeviceID& a, const ORV::OrvaneDeviceID& b) {
    return a.vid == b.vid && a.pid == b.pid && a.serialNumber == b.serialNumber;
}

} // namespace

DeviceHub::DeviceHub(Options options, EventHub& events)
    : options_(options),
      clock_(options_.clock ? options_.clock
                            : PollHealth::Clock([] { return std::chrono::steady_clock::now(); })),
      events_(events), directory_(options.simulated, options.emulated) {}

DeviceHub::~DeviceHub() {
    stop();
}

// The first pass runs synchronously, so devices already plugged in are open when start returns.
void DeviceHub::start() {
    reconcile();
    // Simulated devices never come or go; the detector watches the bus alone.
    auto real = directory_.conf();
    // The configuration is copied, and only the detector's copy leaves out the dummy vendor's
    // pairs. Any attach or detach then merely requests a rescan.
    std::erase_if(real.pairs, [](const auto& pair) { return pair.first == ORV::kDummyVendorId; });
    detector_ = ORV::OrvaneDevice::attachDetachDetectionThread(
        [this](const ORV::OrvaneDeviceID&, bool) { rescan(); }, real);
    thread_ = std::thread([this] { run(); });
}

void DeviceHub::stop() {
    {
        std::lock_guard lock(wakeMutex_);
        // A later call finds stopping_ set and the thread already joined, and returns. The
        // destructor relies on this after an explicit stop.
        if (stopping_ && !thread_.joinable()) {
            return;
        }
        stopping_ = true;
    }
    wake_.notify_all();
    // No callback runs once the detector is gone.
    detector_.reset();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Jobs and workers are taken out under the lock and finished outside it. Each job thread locks
    // mutex_ before it ends, so joining while holding the lock would block.
    std::list<FirmwareJob> jobs;
    std::vector<std::shared_ptr<DeviceWorker>> workers;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
        workers.swap(workers_);
    }
    // A running download is not cut off half-way: that could leave the device without
    // firmware. Its thread ends when the download does.
    for (auto& job : jobs) {
        if (job.thread.joinable()) {
            job.thread.join();
        }
    }
    for (auto& worker : workers) {
        worker->close();
    }
}

std::vector<std::shared_ptr<DeviceWorker>> DeviceHub::devices() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

// Serials match regardless of letter case. The first matching worker is returned, or null when
// none matches.
std::shared_ptr<DeviceWorker> DeviceHub::find(std::string_view serial) const {
    std::lock_guard lock(mutex_);
    for (const auto& worker : workers_) {
        if (vexa::host::equalsIgnoringCase(worker->serial(), serial)) {
            return worker;
        }
    }
    return nullptr;
}

bool DeviceHub::updating(std::string_view serial) const {
    std::lock_guard lock(mutex_);
    // Unlike find, this match is exact.
    return updating_.count(std::string(serial)) != 0;
}

void DeviceHub::rescan() {
    {
        std::lock_guard lock(wakeMutex_);
        rescanRequested_ = true;
    }
    wake_.notify_all();
}

void DeviceHub::run() {
    // Stop or a rescan request wakes the thread early. Otherwise it sleeps until wakeAt_, or
    // without limit when nothing is scheduled.
    const auto woken = [this] { return stopping_ || rescanRequested_; };
    while (true) {
        {
            std::unique_lock lock(wakeMutex_);
            // The remaining time on the hub's clock is added to steady now. With now() at 100 s
            // and wakeAt_ at 101.5 s, the wait lasts 1.5 s.
            if (wakeAt_ == std::chrono::steady_clock::time_point::max()) {
                wake_.wait(lock, woken);
            } else {
                // wakeAt_ is a time of the hub's clock, which need not be the steady one.
                wake_.wait_until(lock, std::chrono::steady_clock::now() + (wakeAt_ - now()), woken);
            }
            if (stopping_) {
                return;
            }
            // The flag is cleared before the pass, so a rescan requested during reconcile brings
            // another pass.
            rescanRequested_ = false;
        }
        reapFinishedJobs();
        reconcile();
    }
}

void DeviceHub::reconcile() {
    std::lock_guard pass(reconcileMutex_);
    std::list<std::shared_ptr<ORV::OrvaneDevice>> listed;
    // If listing throws, listed stays empty, and every worker not being updated is then treated as
    // absent.
    try {
        listed = directory_.enumerate();
    } catch (const std::exception& e) {
        spdlog::warn("listing the devices failed: {}", e.what());
    }

    std::vector<std::shared_ptr<DeviceWorker>> gone;
    std::set<std::string> updating;
    {
        std::lock_guard lock(mutex_);
        // This copy of updating_ serves the rest of the pass, so a job that starts meanwhile is
        // seen on the next pass.
        updating = updating_;
        for (auto it = workers_.begin(); it != workers_.end();) {
            const auto& worker = *it;
            const bool present = std::any_of(listed.begin(), listed.end(), [&](const auto& d) {
                return sameIdentity(d->deviceId(), worker->id());
            });
            // A failing device stays listed while it is there, to be opened again.
            const bool keep =
                updating.count(worker->serial()) != 0 ||
                (present && (worker->state() == DeviceWorker::State::Running || worker->failing()));
            // Kept: every worker being updated, and any present worker that runs or is failing. A
            // present worker that stopped without failing is dropped here and, since it is still
            // listed, opened afresh by the last loop.
            if (keep) {
                ++it;
                continue;
            }
            gone.push_back(worker);
            it = workers_.erase(it);
        }
    }
    // Removed workers are closed and announced outside mutex_, once the list no longer holds them.
    for (const auto& worker : gone) {
        worker->close();
        spdlog::info("{} {} left", worker->describe()["model"].get<std::string>(),
                     worker->serial());
        events_.publish("device", {{"type", "removed"}, {"device", worker->describe()}});
    }

    // Failing devices whose back-off has passed are opened afresh; the others are looked at
    // again when theirs ends.
    auto wakeAt = std::chrono::steady_clock::time_point::max();
    // devices() returns a copy taken under mutex_, so reopen can lock it again while this loop
    // runs.
    for (const auto& worker : devices()) {
        if (worker->state() == DeviceWorker::State::Running || !worker->failing() ||
            updating.count(worker->serial()) != 0) {
            continue;
        }
        if (worker->health()->reopenDue()) {
            const auto fresh = std::find_if(listed.begin(), listed.end(), [&](const auto& d) {
                return sameIdentity(d->deviceId(), worker->id());
            });
            if (fresh != listed.end() && reopen(worker, *fresh)) {
                continue;
            }
        }
        // A worker that was not reopened (not due, not listed, or the open failed) sets the
        // earliest wake-up by its reopenAt.
        wakeAt = std::min(wakeAt, worker->health()->reopenAt());
    }

    bool failed = false;
    for (const auto& device : listed) {
        const auto id = device->deviceId();
        // Devices under update are never opened here, because the job owns them.
        if (updating.count(id.serialNumber) != 0) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (std::any_of(workers_.begin(), workers_.end(),
                            [&](const auto& w) { return sameIdentity(w->id(), id); })) {
                continue;
            }
        }
        // A negative result or an exception counts as a failed open. The handle is closed and the
        // pass is marked failed for the timed retry.
        int result = -1;
        std::string reason;
        try {
            result = device->open(true);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (result < 0) {
            spdlog::warn("cannot open {:04x}:{:04x} {}: {}", id.vid, id.pid, id.serialNumber,
                         reason.empty() ? fmt::format("code {}", result) : reason);
            try {
                device->close();
            } catch (const std::exception&) {
            }
            failed = true;
            continue;
        }
        // A device that stops answering is looked at again: gone, it is removed; still
        // there, it is opened afresh once its back-off has passed.
        auto worker = std::make_shared<DeviceWorker>(
            device, options_.period, events_, deviceLocation(id), [this] { rescan(); },
            std::make_shared<PollHealth>(options_.period, clock_));
        const auto description = worker->describe();
        const auto mode = description["mode"].get<std::string>();
        std::string previousMode;
        {
            std::lock_guard lock(mutex_);
            workers_.push_back(worker);
            // lastMode_ outlives the workers and is keyed by serial. A device that leaves and
            // returns in another mode gets a mode event as well, while a first arrival has no
            // earlier mode and gets none.
            auto& last = lastMode_[id.serialNumber];
            previousMode = last;
            last = mode;
        }
        worker->start();
        spdlog::info("{} {} arrived ({} mode)", description["model"].get<std::string>(),
                     id.serialNumber, mode);
        events_.publish("device", {{"type", "added"}, {"device", description}});
        if (!previousMode.empty() && previousMode != mode) {
            events_.publish("device", {{"type", "mode"}, {"device", description}});
        }
    }

    std::lock_guard lock(wakeMutex_);
    // After ten passes in a row with a failed open, retries_ stays at 10 and retryAt_ becomes max,
    // so only a rescan or a due reopen wakes the thread. A pass with no failure resets the count
    // to 0.
    if (failed && retries_ < kRetries) {
        ++retries_;
        retryAt_ = now() + kRetryPeriod;
    } else {
        retries_ = failed ? retries_ : 0;
        retryAt_ = std::chrono::steady_clock::time_point::max();
    }
    // The thread wakes for whichever comes first, the timed retry or the earliest reopen.
    wakeAt_ = std::min(retryAt_, wakeAt);
}

bool DeviceHub::reopen(const std::shared_ptr<DeviceWorker>& worker,
                       const std::shared_ptr<ORV::OrvaneDevice>& fresh) {
    // The old handle goes first: the device is opened once at a time.
    worker->close();
    // The same health record goes to the replacement, so the failure and reconnect counts carry
    // across reopenings.
    const auto& health = worker->health();
    health->reconnecting();
    int result = -1;
    std::string reason;
    try {
        result = fresh->open(true);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    std::shared_ptr<DeviceWorker> replacement;
    if (result >= 0) {
        replacement = std::make_shared<DeviceWorker>(
            fresh, options_.period, events_, deviceLocation(fresh->deviceId()),
            [this] { rescan(); }, health);
        // A device that had parameters and comes back without them has not recovered.
        if (worker->session() && !replacement->session()) {
            reason = "no parameters after opening it again";
            replacement.reset();
        }
    }
    if (!replacement) {
        try {
            fresh->close();
        } catch (const std::exception&) {
        }
        // failed returns the run of failures, which is logged with the back-off before the next
        // try.
        const auto failures = health->failed(false);
        spdlog::debug("{}: opening it again failed ({} times in a row, next try in {} ms): {}",
                      worker->serial(), failures, health->backoff().count(),
                      reason.empty() ? fmt::format("code {}", result) : reason);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        const auto place = std::find(workers_.begin(), workers_.end(), worker);
        if (place == workers_.end()) {
            // Taken away meanwhile (a firmware update): the replacement is not wanted.
            replacement->close();
            // Returning true keeps the caller from scheduling another reopen for a worker that is
            // no longer listed.
            return true;
        }
        *place = replacement;
    }
    // The replacement is started only after it has taken the old worker's place in workers_.
    replacement->start();
    spdlog::debug("{}: opened again (reconnect {})", worker->serial(), health->counts().reconnects);
    return true;
}

void DeviceHub::startFirmwareUpdate(const std::shared_ptr<DeviceWorker>& worker,
                                    ORV::OrvaneDeviceFWHolder image) {
    {
        std::lock_guard lock(mutex_);
        {
            std::lock_guard wakeLock(wakeMutex_);
            // The update is refused with 503 once stop has begun, and with 409 while a job for
            // this serial runs. The serial enters updating_ before the worker stops polling, so
            // reconcile keeps the worker.
            if (stopping_) {
                throw ApiError(503, "shutting-down", "the daemon is shutting down");
            }
        }
        if (!updating_.insert(worker->serial()).second) {
            throw ApiError(409, "update-running",
                           fmt::format("{} is being updated already", worker->serial()),
                           {{"serial", worker->serial()}});
        }
    }
    // Polling stops before the answer goes out: from now on the device is the update's.
    worker->beginUpdate();
    std::lock_guard lock(mutex_);
    // jobs_ is a list, so the job's address, which its thread captures, stays valid as other jobs
    // are added or spliced out.
    auto& job = jobs_.emplace_back();
    job.serial = worker->serial();
    job.thread = std::thread([this, &job, worker, image = std::move(image)]() mutable {
        runFirmwareJob(job, worker, std::move(image));
    });
}

void DeviceHub::runFirmwareJob(FirmwareJob& job, std::shared_ptr<DeviceWorker> worker,
                               ORV::OrvaneDeviceFWHolder image) {
    const auto serial = worker->serial();
    const auto target = vexa::host::versionText(image.version);
    const auto publish = [&](nlohmann::json data) {
        data["serial"] = serial;
        data["version"] = target;
        events_.publish("firmware", data);
    };
    publish({{"state", "started"}, {"percent", 0}});
    spdlog::info("updating {} to firmware {}", serial, target);

    bool ok = false;
    std::string error;
    {
        auto device = worker->sharedDevice();
        // The external DFU library drives the system's USB stack; the emulated bus and
        // machines without that library take the library's own DFU engine.
        if (options_.emulated || vexaapi_dependencyCheck() != 0) {
            device->setFWDownloadFallback(true);
        }
        std::atomic<int> progress{0};
        int reported = 0;
        try {
            auto future = device->doAsyncFWDownload(image, progress);
            // Progress is sampled every 100 ms and published only when it has changed. A final 100
            // is added after success if no sample caught it.
            while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                const int now = progress.load();
                if (now != reported) {
                    reported = now;
                    publish({{"state", "progress"}, {"percent", now}});
                }
            }
            // A non-zero result from the download counts as success.
            ok = future.get() != 0;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (ok && reported != 100) {
            publish({{"state", "progress"}, {"percent", 100}});
        }
    }
    if (!ok && error.empty()) {
        error = "the download failed (see the daemon's log)";
    }

    // Let the hub see the bus again; the old worker goes with the next look.
    {
        // Dropping the serial from updating_ and the worker from workers_ lets the next reconcile
        // open the device anew, in whatever mode it comes back.
        std::lock_guard lock(mutex_);
        updating_.erase(serial);
        std::erase(workers_, worker);
    }
    worker->close();
    rescan();

    // Wait for the device to come back in application mode and report what it runs now.
    nlohmann::json back;
    const auto deadline = std::chrono::steady_clock::now() + options_.returnTimeout;
    // The loop polls every 100 ms until returnTimeout and gives up early when the hub stops. Each
    // round requests a rescan so the returning device gets listed.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(wakeMutex_);
            if (stopping_) {
                break;
            }
        }
        const auto returned = find(serial);
        if (returned && !returned->inDfuMode()) {
            back = returned->describe();
            break;
        }
        rescan();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The job reports done only after a good download and the device found back outside DFU mode.
    // Otherwise it reports failed, with the firmware the device reports if it came back.
    if (ok && !back.is_null()) {
        spdlog::info("{} runs firmware {}", serial, back.value("firmware", ""));
        publish({{"state", "done"}, {"percent", 100}, {"firmware", back.value("firmware", "")}});
    } else {
        if (ok) {
            error = "the device did not come back in application mode";
        }
        spdlog::error("updating {} failed: {}", serial, error);
        publish({{"state", "failed"},
                 {"error", error},
                 {"firmware", back.is_null() ? nlohmann::json() : back["firmware"]}});
    }
    std::lock_guard lock(mutex_);
    // The flag is set under mutex_, and reapFinishedJobs on the hub thread then joins this thread,
    // which has nothing left to do.
    job.finished = true;
}

void DeviceHub::reapFinishedJobs() {
    std::list<FirmwareJob> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (it->finished) {
                auto next = std::next(it);
                // Finished jobs are spliced out under the lock and joined after it is released.
                finished.splice(finished.end(), jobs_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& job : finished) {
        job.thread.join();
    }
}

} // namespace vexad
