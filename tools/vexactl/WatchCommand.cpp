/*
 * Implements `watch`, which prints device arrivals and removals as text lines or JSON records
 * until a count, a time-out or the stop flag ends it. Simulated devices are printed first as
 * arrivals. Real ones come from the library's detector thread, whose callback only pushes into an
 * EventQueue that the tool's thread drains in waits of at most 50 ms. When a daemon is used,
 * runThroughDaemon passes the same count and time-out to watchThroughDaemon instead.
 */
#include "CommandTable.h"
#include "RemoteCommands.h"
#include <VexaHost/ModelNames.h>
#include <VexaHost/PrintableText.h>
#include <VexaHost/Timestamp.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>

namespace vexactl {

using namespace vexa::host;

namespace {

struct Event {
    ORV::OrvaneDeviceID id;
    bool arrived = false;
    // Stamped when the event is built, which for real devices happens on the detector thread as it
    // reports the change.
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// Events move from the detector thread to the tool's thread through this queue: the
// detector's callback must return quickly and never touches the output.
class EventQueue {
public:
    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        // Notified after the lock is released, so the woken thread does not block on a mutex still
        // held.
        ready_.notify_one();
    }

    std::optional<Event> pop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // Returns early when an event arrives; if none arrives within `wait`, the empty optional
        // tells the caller to check its stop conditions.
        ready_.wait_for(lock, wait, [this] { return !events_.empty(); });
        if (events_.empty()) {
            return std::nullopt;
        }
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
};

void print(Output& output, const Event& event) {
    const auto model = modelName(event.id);
    if (output.json()) {
        output.record({{"time", isoTimestamp(event.time)},
                       {"event", event.arrived ? "arrived" : "removed"},
                       {"model", model},
                       {"serial", event.id.serialNumber},
                       {"vid", event.id.vid},
                       {"pid", event.id.pid}});
    } else {
        output.out() << fmt::format("{} {:<8} {:<12} {:04x}:{:04x} {}\n", isoTimestamp(event.time),
                                    event.arrived ? "arrived" : "removed", model, event.id.vid,
                                    event.id.pid, printable(event.id.serialNumber));
        // Text lines are flushed one by one, so a pipe reader sees each event as it happens.
        output.flush();
    }
}

struct WatchOptions {
    std::size_t count = 0; // stop after this many events; 0: never
    std::optional<std::chrono::milliseconds> timeout;
};

int runWatch(CommandContext& context, const WatchOptions& options) {
    using Clock = std::chrono::steady_clock;
    // Without a time-out the deadline lies beyond any watch.
    const Clock::time_point deadline =
        options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
    std::size_t printed = 0;
    // Simulated and real events count together: with --count 2 and three simulated devices, two
    // lines are printed and the command returns before any detector starts.
    const auto done = [&] { return options.count != 0 && printed >= options.count; };

    // Simulated devices never come or go: they are reported as present at the start, as
    // the detector reports the devices already attached.
    for (const auto& id : context.directory.simulatedIdentities()) {
        if (done()) {
            return 0;
        }
        print(context.output, {id, true});
        ++printed;
    }

    EventQueue queue;
    auto real = context.directory.conf();
    // The simulated devices were printed above, so pairs whose first value is the dummy vendor ID
    // are removed from the configuration copy that the detector receives.
    std::erase_if(real.pairs, [](const auto& pair) { return pair.first == ORV::kDummyVendorId; });
    // Declared after the queue, so this handle is destroyed before the queue that its callback
    // refers to.
    const auto detector = ORV::OrvaneDevice::attachDetachDetectionThread(
        [&queue](ORV::OrvaneDeviceID id, bool arrived) {
            queue.push({std::move(id), arrived});
        },
        real);

    // Short waits so that Ctrl-C and the time-out are noticed promptly.
    constexpr std::chrono::milliseconds kSlice{50};
    // Ends on the count, on the stop flag that SIGINT or SIGTERM raises, or on the deadline
    // checked below.
    while (!done() && !context.stop.load()) {
        auto wait = kSlice;
        if (options.timeout) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                break;
            }
            // The last wait is shortened to the time left: with 30 ms to go it waits 30 ms, not
            // 50.
            wait = std::min(wait, left);
        }
        if (auto event = queue.pop(wait)) {
            print(context.output, *event);
            ++printed;
        }
    }
    return 0;
}

class WatchCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* watch =
            app.add_subcommand("watch", "Arrivals and removals as they happen (Ctrl-C ends)");
        // PositiveNumber refuses 0 here, so the count of 0, meaning no limit, can only come from
        // the default.
        watch->add_option("--count", options_.count, "Stop after N events")
            ->check(CLI::PositiveNumber);
        watch->add_option("--timeout", timeout_, "Stop after SECONDS")
            ->check(CLI::NonNegativeNumber);
        return watch;
    }

    int run(CommandContext& context) override {
        if (timeout_ > 0.0) {
            // Seconds become rounded milliseconds: 2.5 gives 2500 ms. A --timeout of 0 leaves the
            // watch without a time-out.
            options_.timeout =
                std::chrono::milliseconds(static_cast<int64_t>(timeout_ * 1000.0 + 0.5));
        }
        return runWatch(context, options_);
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        // Same conversion as run(); the daemon path gets an empty optional when no time-out was
        // given.
        const auto timeout = timeout_ > 0.0 ? std::optional(std::chrono::milliseconds(
                                                  static_cast<int64_t>(timeout_ * 1000.0 + 0.5)))
                                            : std::nullopt;
        return watchThroughDaemon(context, daemon, options_.count, timeout);
    }

private:
    WatchOptions options_;
    double timeout_ = 0.0;
};

} // namespace

std::unique_ptr<Command> makeWatchCommand() {
    return std::make_unique<WatchCommand>();
}

} // namespace vexactl
