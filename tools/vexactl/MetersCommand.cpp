/*
 * Implements "meters". It finds a device's numeric meter parameters and loops over frames in
 * showFrames, which either draws a MeterPanel in place on a terminal or writes one NDJSON record
 * per frame. Frames come from a callback. Run directly, the callback waits the interval and reads
 * each distinct message that holds a meter. Through the daemon, a second thread streams meter
 * events into a shared `latest` under a mutex, and each frame copies that into the mirrored
 * session. In both cases the values are then read from the session's parameters. The loop ends at
 * --count, on Ctrl-C, or when the callback returns false.
 */
#include "CommandTable.h"
#include "DaemonClient.h"
#include "MeterPanel.h"
#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/MeterSelection.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/PrintableText.h>
#include <VexaHost/Timestamp.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace vexactl {

using namespace vexa::host;

namespace {

// How often the tool polls a device: the meters are read no faster than this.
constexpr std::chrono::milliseconds kDevicePollingPeriod{50};
// How long a peak and a clip mark stay on screen.
constexpr std::chrono::milliseconds kPeakHold{1500};
// How long each page shows when the meters do not fit the terminal.
constexpr std::chrono::milliseconds kPageTime{4000};

struct Meter {
    ORV::SessionAPI::Param param;
    MeterSpec spec;
};

// String values count as 0. Every other alternative is converted through ORV::Utils::to_any.
double numeric(const ORV::ParamValue& value) {
    double number = 0.0;
    if (!std::holds_alternative<std::string>(value)) {
        ORV::Utils::to_any<double>(value, number);
    }
    return number;
}

std::vector<Meter> metersOf(const ORV::SessionAPI& session, const std::string& prefix) {
    std::vector<Meter> meters;
    const auto params = meterParams(session, prefix);
    // Labels without the part every meter shares ("/level").
    std::string_view common = params.empty() ? std::string_view{} : params.front().key();
    for (const auto& param : params) {
        std::size_t same = 0;
        while (same < common.size() && same < param.key().size() &&
               common[same] == param.key()[same]) {
            ++same;
        }
        common = common.substr(0, same);
    }
    common = common.substr(0, common.rfind('/') == std::string_view::npos ? 0 : common.rfind('/'));
    for (const auto& param : params) {
        Meter meter{param, {}};
        // A lone meter keeps its full key, because its common prefix would be its whole key.
        meter.spec.label = std::string(param.key().substr(params.size() > 1 ? common.size() : 0));
        meter.spec.unit = unitOf(param);
        // Without limits, the MeterSpec default range of -60 to 0 stays.
        if (const auto limits = param.limits()) {
            meter.spec.min = numeric(limits->min);
            meter.spec.max = numeric(limits->max);
        }
        meters.push_back(std::move(meter));
    }
    return meters;
}

// Hides the cursor while the bars are drawn in place, and puts everything back however
// the command ends.
class ScreenGuard {
public:
    ScreenGuard(Output& output, bool active) : output_(output), active_(active) {
        if (active_) {
            // Hides the cursor, moves it home and clears the screen. The destructor only shows the
            // cursor again.
            output_.out() << "\x1b[?25l\x1b[H\x1b[2J";
        }
    }
    ~ScreenGuard() {
        if (active_) {
            output_.out() << "\x1b[?25h" << std::flush;
        }
    }
    ScreenGuard(const ScreenGuard&) = delete;
    ScreenGuard& operator=(const ScreenGuard&) = delete;

private:
    Output& output_;
    bool active_;
};

class MetersCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* meters = app.add_subcommand(
            "meters", "Level meters: live bars on a terminal, NDJSON frames otherwise "
                      "(Ctrl-C ends)");
        meters->add_option("DEVICE", device_, "Serial number or list index")->required();
        meters->add_option("--count", count_, "Stop after N frames")->check(CLI::PositiveNumber);
        meters
            ->add_option("--interval", intervalMs_,
                         fmt::format("Milliseconds between frames (at least the device's "
                                     "polling period, {} ms)",
                                     kDevicePollingPeriod.count()))
            ->check(CLI::Range(0, 60000));
        meters->add_option("--prefix", prefix_,
                           "Meters are the numbers under PREFIX (default: the /level message, "
                           "or the levels the device reports)");
        return meters;
    }

    int run(CommandContext& context) override {
        const auto opened = context.directory.openSelected(device_);
        const auto session = sessionOf(*opened);
        const auto meters = metersOf(*session, prefix_);
        // No meters ends the command with KeyNotFound before the interval is checked or anything
        // is read.
        checkFound(meters, opened->deviceId().serialNumber);
        const auto interval = checkedInterval(context);
        std::vector<std::string> messages;
        // Collects each message only once, so a frame reads each message one time even when it
        // holds many meters.
        for (const auto& meter : meters) {
            auto message = messageKeyOf(meter.param.key());
            if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
                messages.push_back(std::move(message));
            }
        }
        return showFrames(
            context, meters, opened->deviceId().serialNumber, modelName(opened->deviceId()),
            interval, [&](std::size_t frame) {
                // The first frame reads at once; every later frame waits the interval first.
                if (frame != 0) {
                    sleepSliced(context, interval);
                }
                if (context.stop.load()) {
                    return false;
                }
                try {
                    for (const auto& message : messages) {
                        readMessage(*session, *opened, message);
                    }
                } catch (const Error& e) {
                    // A failed read keeps its code and details and adds a hint that the device may
                    // be gone.
                    throw Error(e.code(), fmt::format("{} (was the device unplugged?)", e.what()),
                                e.details());
                }
                return true;
            });
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        const auto device = daemon.selectDevice(device_);
        const auto serial = device.value("serial", std::string());
        const auto session = daemon.mirror(device, prefix_.empty() ? "/" : prefix_);
        const auto meters = metersOf(*session, prefix_);
        checkFound(meters, serial);
        const auto interval = checkedInterval(context);
        // The daemon polls the device and sends meter frames; this thread shows the latest
        // one at each interval.
        std::mutex mutex;
        nlohmann::json latest;
        std::exception_ptr failure;
        std::atomic<bool> ended{false};
        // A meters event for this serial replaces `latest`. A device event other than "added"
        // whose serial, at the top level or under "device", matches this one stores a
        // DeviceFailure and returns false, which ends the stream. Any other event keeps the stream
        // going until `ended` is set.
        std::thread stream([&] {
            try {
                daemon.streamEvents(
                    "/api/v1/events?meters=" + urlEncoded(serial),
                    [&](const std::string& kind, const nlohmann::json& data) {
                        if (kind == "meters" && data.value("serial", "") == serial) {
                            std::lock_guard lock(mutex);
                            latest = data["levels"];
                        } else if (kind == "device" && data.value("type", "") != "added" &&
                                   data.value("serial", data.contains("device")
                                                            ? data["device"].value("serial", "")
                                                            : std::string()) == serial) {
                            std::lock_guard lock(mutex);
                            failure = std::make_exception_ptr(Error(
                                ErrorCode::DeviceFailure,
                                fmt::format("{} went away (was the device unplugged?)", serial)));
                            return false;
                        }
                        return !ended.load();
                    },
                    ended);
            } catch (...) {
                std::lock_guard lock(mutex);
                failure = std::current_exception();
            }
            // Set on every way out of the stream, so the frame loop stops as well.
            ended = true;
        });
        // Join is declared after the thread, so it is destroyed first on every way out, exceptions
        // from showFrames included. It sets `ended` and joins, so the thread never outlives the
        // mutex, `latest` and `failure` it uses. A std::thread still joinable at destruction would
        // call std::terminate.
        struct Join {
            std::atomic<bool>& ended;
            std::thread& thread;
            ~Join() {
                ended = true;
                thread.join();
            }
        } join{ended, stream};
        return showFrames(context, meters, serial, device.value("model", std::string()), interval,
                          [&](std::size_t) {
                              sleepSliced(context, interval);
                              // The lock is held while the mirror is filled, so the stream thread
                              // cannot replace `latest` halfway through.
                              std::lock_guard lock(mutex);
                              // The failure is checked before `ended`, which the stream thread
                              // also sets on failure, so an unplugged device surfaces as an error
                              // rather than a quiet end.
                              if (failure) {
                                  std::rethrow_exception(failure);
                              }
                              if (context.stop.load() || ended.load()) {
                                  return false;
                              }
                              DaemonClient::fillMirror(*session, [&] {
                                  // Each level goes under its key as {"value": level}.
                                  nlohmann::json entries = nlohmann::json::object();
                                  for (const auto& [key, value] : latest.items()) {
                                      entries[key] = {{"value", value}};
                                  }
                                  return entries;
                              }());
                              return true;
                          });
    }

private:
    void checkFound(const std::vector<Meter>& meters, const std::string& serial) const {
        if (meters.empty()) {
            throw Error(ErrorCode::KeyNotFound,
                        prefix_.empty() ? fmt::format("{} has no level meters", serial)
                                        : fmt::format("no readable numbers under \"{}\"", prefix_),
                        {{"key", prefix_}});
        }
    }

    std::chrono::milliseconds checkedInterval(CommandContext& context) const {
        auto interval = std::chrono::milliseconds(intervalMs_);
        // An interval below 50 ms, 0 included, is raised to 50 ms with a warning.
        if (interval < kDevicePollingPeriod) {
            context.output.warning(fmt::format("--interval {} is below the device's polling "
                                               "period: using {} ms",
                                               intervalMs_, kDevicePollingPeriod.count()));
            interval = kDevicePollingPeriod;
        }
        return interval;
    }

    // Shows the frames `nextFrame` brings (false: no more) until --count frames are out:
    // live bars on a terminal, NDJSON otherwise.
    int showFrames(CommandContext& context, const std::vector<Meter>& meters,
                   const std::string& serial, const std::string& model,
                   std::chrono::milliseconds interval,
                   const std::function<bool(std::size_t)>& nextFrame) const {
        auto& output = context.output;
        const bool live = context.terminal.isTerminal && !output.json();
        // The interval is at least 50 ms here. At 100 ms, a peak is held 1500 / 100 + 1 = 16
        // frames and a page shows for 4000 / 100 + 1 = 41 frames.
        const auto holdFrames = static_cast<std::size_t>(kPeakHold / interval) + 1;
        const auto pageFrames = static_cast<std::size_t>(kPageTime / interval) + 1;
        MeterPanel panel(
            [&] {
                std::vector<MeterSpec> specs;
                for (const auto& meter : meters) {
                    specs.push_back(meter.spec);
                }
                return specs;
            }(),
            holdFrames);
        ScreenGuard screen(output, live);

        // A count_ of 0 means no limit.
        for (std::size_t frame = 0; count_ == 0 || frame < count_; ++frame) {
            if (!nextFrame(frame)) {
                break;
            }
            std::vector<double> values;
            for (const auto& meter : meters) {
                values.push_back(numeric(meter.param.get()));
            }

            // NDJSON records carry the values as the session holds them, through valueJson, not
            // the numbers clamped for the bars.
            if (!live) {
                nlohmann::json levels = nlohmann::json::object();
                for (const auto& meter : meters) {
                    levels[std::string(meter.param.key())] = valueJson(meter.param.get());
                }
                output.record({{"time", isoTimestamp(std::chrono::system_clock::now())},
                               {"frame", frame},
                               {"serial", serial},
                               {"levels", levels}});
                continue;
            }
            panel.update(values);
            const auto pages = panel.pageCount(context.terminal);
            // The page moves on every pageFrames frames and wraps after the last one.
            const auto page = (frame / pageFrames) % pages;
            // "\x1b[H" moves the cursor home, "\x1b[K" clears the rest of each line and "\x1b[J"
            // clears everything below. Together they keep a shorter frame from leaving old text
            // behind.
            std::string screenText = "\x1b[H";
            screenText += fmt::format("{} {}{}  (Ctrl-C ends)\x1b[K", model, printable(serial),
                                      pages > 1 ? fmt::format("  page {}/{}", page + 1, pages)
                                                : std::string());
            // No line feed after the last line: on the terminal's last row it would scroll
            // the header away.
            for (const auto& line : panel.render(context.terminal, page)) {
                screenText += "\n" + line + "\x1b[K";
            }
            screenText += "\x1b[J";
            output.out() << screenText;
            output.flush();
        }
        return 0;
    }

    // Waits `interval`, in slices so that Ctrl-C ends the wait promptly.
    static void sleepSliced(CommandContext& context, std::chrono::milliseconds interval) {
        // Sleeps in slices of at most 50 ms and checks stop between them, so Ctrl-C ends even a
        // 60-second wait within about 50 ms.
        for (auto left = interval; left.count() > 0 && !context.stop.load();) {
            const auto slice = std::min(left, std::chrono::milliseconds(50));
            std::this_thread::sleep_for(slice);
            left -= slice;
        }
    }

    std::string device_;
    std::size_t count_ = 0;
    int intervalMs_ = 100;
    std::string prefix_;
};

} // namespace

std::unique_ptr<Command> makeMetersCommand() {
    return std::make_unique<MetersCommand>();
}

} // namespace vexactl
