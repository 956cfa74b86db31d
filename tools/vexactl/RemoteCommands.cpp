/*
 * Runs the tool's commands through the vexad daemon's /api/v1 paths instead of opening the
 * devices. Each function picks a device with DaemonClient, gets or sends JSON, and prints through
 * the same listing and JSON helpers as the direct commands. To do that, parameter values are
 * loaded into the session that mirror returns, so getParam and printListing work on daemon data.
 * watch lists the devices present and then follows an event stream until a shared stop flag is
 * set. set and load re-raise the daemon's refusals in the order the user gave them.
 */
#include "tools/vexactl/RemoteCommands.h"

#include "tools/vexactl/DeviceSession.h"
#include "tools/vexactl/ParameterText.h"
#include "tools/vexactl/Profile.h"
#include "tools/vexactl/ProfilePlan.h"
#include "tools/vexactl/TextFile.h"
#include "tools/vexactl/Timestamp.h"
#include "tools/vexactl/ToolError.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>

namespace vexactl {

namespace {

// A device without a "serial" field yields an empty string rather than throwing.
std::string serialOf(const nlohmann::json& device) {
    return device.value("serial", std::string());
}

// The serial becomes one path segment: any '/' left in the URL-encoded text is turned into %2F, so
// a serial such as "A/B" stays one segment and does not add a path level. An empty prefix gives
// "?prefix=", which setThroughDaemon uses for the whole parameter set.
std::string paramsPath(const std::string& serial, const std::string& prefix) {
    std::string segment;
    for (const char c : urlEncoded(serial)) {
        segment += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    return fmt::format("/api/v1/devices/{}/params?prefix={}", segment, urlEncoded(prefix));
}

// Same segment encoding as paramsPath; `what` is appended as given, so it may carry its own query,
// such as "profile?dry-run=1".
std::string devicePath(const std::string& serial, const std::string& what) {
    std::string segment;
    for (const char c : urlEncoded(serial)) {
        segment += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    return fmt::format("/api/v1/devices/{}/{}", segment, what);
}

} // namespace

// The base-class default for commands with no daemon form: it always throws a usage error that
// names the daemon's pid and the two ways forward.
int Command::runThroughDaemon(CommandContext&, const DaemonClient& daemon) {
    throw ToolError(ErrorCode::Usage,
                    fmt::format("vexad (pid {}) owns the devices while it runs, and this command "
                                "does not go through it: stop vexad (systemctl --user stop "
                                "vexad) and run it again, or add --direct",
                                daemon.endpoint().pid));
}

// Prints the daemon's device list either as one JSON record holding a "devices" array or as an
// aligned text table. Missing fields fall back to empty text, 0 or false.
int listThroughDaemon(CommandContext& context, const DaemonClient& daemon) {
    const auto devices = daemon.get("/api/v1/devices");
    auto& output = context.output;
    if (output.json()) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& device : devices) {
            // "index" is the array size before the push, so rows are numbered 0, 1, 2 in the
            // daemon's order, matching the index accepted as DEVICE.
            nlohmann::json row = {{"index", rows.size()},
                                  {"model", device.value("model", "")},
                                  {"serial", serialOf(device)},
                                  {"vid", device.value("vid", 0)},
                                  {"pid", device.value("pid", 0)},
                                  {"simulated", device.value("simulated", false)},
                                  {"mode", device.value("mode", "")},
                                  {"manufacturer", device.value("manufacturer", "")},
                                  {"product", device.value("product", "")},
                                  {"api", device.value("api", "")},
                                  {"firmware", device.value("firmware", "")}};
            rows.push_back(std::move(row));
        }
        output.record({{"devices", rows}});
        return 0;
    }
    if (devices.empty()) {
        output.out() << "no devices\n";
        return 0;
    }
    // Starts at 6, the width of the "SERIAL" heading, and grows to the longest serial so the
    // columns stay aligned; serials "X1" and "ABCDEFGH12" give a width of 10.
    std::size_t serialWidth = 6;
    for (const auto& device : devices) {
        serialWidth = std::max(serialWidth, serialOf(device).size());
    }
    output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:<9}  {:<4}  {:<5}  {}\n", "#", "MODEL",
                                "SERIAL", serialWidth, "VID:PID", "MODE", "API", "FIRMWARE");
    std::size_t index = 0;
    for (const auto& device : devices) {
        // VID and PID print as four hex digits, for example 1234:00ab. The same index++ numbering
        // as the JSON rows.
        output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:04x}:{:04x}  {:<4}  {:<5}  {}\n",
                                    index++, device.value("model", ""), serialOf(device),
                                    serialWidth, device.value("vid", 0), device.value("pid", 0),
                                    device.value("mode", ""), device.value("api", ""),
                                    device.value("firmware", ""));
    }
    return 0;
}

// `count` 0 means no limit. `timeout` empty means wait until the user stops the command or the
// stream ends.
int watchThroughDaemon(CommandContext& context, const DaemonClient& daemon, std::size_t count,
                       std::optional<std::chrono::milliseconds> timeout) {
    std::size_t printed = 0;
    auto& output = context.output;
    // Prints one arrival or removal and counts it; returns false once `count` events have been
    // printed, which ends both the initial listing and the event callback.
    const auto print = [&](const nlohmann::json& device, bool arrived) {
        const auto time = std::chrono::system_clock::now();
        const auto model = device.value("model", "");
        if (output.json()) {
            output.record({{"time", isoTimestamp(time)},
                           {"event", arrived ? "arrived" : "removed"},
                           {"model", model},
                           {"serial", serialOf(device)},
                           {"vid", device.value("vid", 0)},
                           {"pid", device.value("pid", 0)}});
        } else {
            output.out() << fmt::format("{} {:<8} {:<12} {:04x}:{:04x} {}\n", isoTimestamp(time),
                                        arrived ? "arrived" : "removed", model,
                                        device.value("vid", 0), device.value("pid", 0),
                                        serialOf(device));
            // Flushed on each event so a pipe sees it at once rather than when the buffer fills.
            output.flush();
        }
        ++printed;
        return count == 0 || printed < count;
    };
    // The devices present are reported first, as the detector reports those attached.
    for (const auto& device : daemon.get("/api/v1/devices")) {
        if (!print(device, true)) {
            return 0;
        }
    }
    // The one flag that streamEvents watches. The timer, the relay and the normal or failing exit
    // all set it.
    std::atomic<bool> stop{false};
    std::thread timer;
    if (timeout) {
        // Polls every 20 ms rather than sleeping for the whole timeout, so that a stop from the
        // user or the stream ending lets join return promptly.
        timer = std::thread([&] {
            const auto deadline = std::chrono::steady_clock::now() + *timeout;
            while (!stop.load() && !context.stop.load() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stop = true;
        });
    }
    // Copies the user's stop request (context.stop) into `stop`, because streamEvents is only
    // given `stop`; it also keeps the relay running until `stop` is set by anyone.
    std::thread relay([&] {
        while (!stop.load()) {
            if (context.stop.load()) {
                stop = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    try {
        daemon.streamEvents(
            "/api/v1/events?meters=none",
            [&](const std::string& kind, const nlohmann::json& data) {
                const auto type = data.value("type", "");
                // Only "device" events of type "added" or "removed" count; returning true for the
                // rest keeps the stream open.
                if (kind != "device" || (type != "added" && type != "removed")) {
                    return true;
                }
                return print(data["device"], type == "added");
            },
            stop);
    } catch (...) {
        stop = true;
        relay.join();
        if (timer.joinable()) {
            timer.join();
        }
        throw;
    }
    stop = true;
    relay.join();
    if (timer.joinable()) {
        timer.join();
    }
    return 0;
}

// Asks the daemon for a session holding the parameters under `prefix` and prints them the same way
// as the direct show.
int showThroughDaemon(CommandContext& context, const DaemonClient& daemon,
                      const std::string& device, const std::string& prefix, ListingLevel level) {
    const auto chosen = daemon.selectDevice(device);
    const auto session = daemon.mirror(chosen, prefix);
    const auto params = parametersUnder(*session, prefix);
    auto& output = context.output;
    if (output.json()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& param : params) {
            list.push_back(parameterJson(param));
        }
        output.record({{"serial", serialOf(chosen)}, {"parameters", list}});
        return 0;
    }
    printListing(output.out(), level, params);
    return 0;
}

// Each key is fetched on its own with prefix=key, and the answer must hold that exact key, so a
// prefix that only matches longer keys is still reported as unknown. The keys are checked in the
// order given and the first problem throws.
int getThroughDaemon(CommandContext& context, const DaemonClient& daemon, const std::string& device,
                     const std::vector<std::string>& keys) {
    const auto chosen = daemon.selectDevice(device);
    const auto session = daemon.mirror(chosen, "/version");
    std::vector<ORV::SessionAPI::Param> params;
    for (const auto& key : keys) {
        const auto entries = daemon.get(paramsPath(serialOf(chosen), key));
        if (!entries.contains(key)) {
            throw ToolError(ErrorCode::KeyNotFound, fmt::format("unknown key \"{}\"", key),
                            {{"key", key}});
        }
        // An entry without "readable" counts as readable.
        if (!entries[key].value("readable", true)) {
            throw ToolError(ErrorCode::WriteOnly,
                            fmt::format("{} cannot be read: it is write-only", key),
                            {{"key", key}});
        }
        // Loads the daemon's entry into the session so getParam gives a Param that parameterJson
        // and printListing can format.
        DaemonClient::fillMirror(*session, {{key, entries[key]}});
        params.push_back(session->getParam(key));
    }
    if (context.output.json()) {
        for (const auto& param : params) {
            context.output.record(parameterJson(param));
        }
    } else {
        printListing(context.output.out(), ListingLevel::Values, params);
    }
    return 0;
}

// Sends every assignment as raw text in one PATCH, leaving parsing and checking to the daemon. The
// daemon's answer then fills a session for printing.
int setThroughDaemon(CommandContext& context, const DaemonClient& daemon, const std::string& device,
                     const std::vector<std::pair<std::string, std::string>>& assignments) {
    const auto chosen = daemon.selectDevice(device);
    // The daemon checks typed text with the same rules as the tool.
    nlohmann::json body = nlohmann::json::object();
    for (const auto& [key, text] : assignments) {
        body[key] = text;
    }
    nlohmann::json answer;
    try {
        answer = daemon.send("PATCH", paramsPath(serialOf(chosen), ""), body.dump());
    } catch (const ToolError& e) {
        // An error without an "errors" list is not a per-key refusal and passes through unchanged.
        if (!e.details().contains("errors")) {
            throw;
        }
        // Every problem in the order given, as without the daemon.
        std::vector<ToolError> errors;
        // Outer loop over the assignments, so the refusals follow the user's order, not the
        // daemon's. An error whose key matches no assignment is dropped.
        for (const auto& [key, text] : assignments) {
            for (const auto& error : e.details()["errors"]) {
                if (error.value("key", "") == key) {
                    // The status passed to toolErrorOf is chosen from the code: "key-not-found"
                    // gives 404 and any other code gives 400.
                    errors.push_back(DaemonClient::toolErrorOf(
                        error, error.value("code", "") == "key-not-found" ? 404 : 400));
                }
            }
        }
        if (errors.empty()) {
            throw;
        }
        for (const auto& error : errors) {
            context.output.error(error);
        }
        // Same rule as failWithRefusals: the first refusal with exit code 1 decides the exit, else
        // the first refusal.
        const auto first = std::find_if(errors.begin(), errors.end(),
                                        [](const ToolError& x) { return x.exitCode() == 1; });
        throw(first != errors.end() ? *first : errors.front()).reported();
    }
    // Filled with the whole answer at once, so that getParam works for every key written.
    const auto session = daemon.mirror(chosen, "/version");
    DaemonClient::fillMirror(*session, answer);
    auto& output = context.output;
    std::vector<ORV::SessionAPI::Param> readable;
    for (const auto& [key, text] : assignments) {
        // Keys the daemon's answer leaves out print nothing.
        if (!answer.contains(key)) {
            continue;
        }
        const auto& entry = answer[key];
        // An entry with "value" was read back. An entry without it was write-only and carries only
        // what was "sent", which is shown as the value for that parameter.
        if (entry.contains("value")) {
            if (output.json()) {
                output.record(entry);
            } else {
                readable.push_back(session->getParam(key));
            }
            continue;
        }
        if (output.json()) {
            output.record(entry);
        } else {
            const auto param = session->getParam(key);
            output.out() << fmt::format(
                "{}  sent {}\n", key,
                humanValue(param, DaemonClient::valueFor(param, entry.value("sent", 0))));
        }
    }
    // Values that were read back print as one listing after the write-only lines; in JSON mode the
    // list stays empty.
    printListing(output.out(), ListingLevel::Values, readable);
    return 0;
}

// The daemon builds the profile text. With FILE "-" it goes to standard output unchanged;
// otherwise it is parsed for the settings count and written to the file.
int saveThroughDaemon(CommandContext& context, const DaemonClient& daemon,
                      const std::string& device, const std::string& file) {
    const auto chosen = daemon.selectDevice(device);
    const auto text = daemon.getText(devicePath(serialOf(chosen), "profile"));
    if (file == "-") {
        context.output.out() << text;
        return 0;
    }
    // Parsed before writing, so text that is not valid JSON throws and the file is left as it was.
    const auto profile = nlohmann::json::parse(text);
    writeTextFileAtomically(file, text);
    const auto count = profile["settings"].size();
    if (context.output.json()) {
        context.output.record({{"saved", file}, {"serial", serialOf(chosen)}, {"settings", count}});
    } else {
        context.output.out() << fmt::format("saved {} settings of {} ({} API {}) to {}\n", count,
                                            serialOf(chosen), profile.value("model", std::string()),
                                            profile.value("api", std::string()), file);
    }
    return 0;
}

// The profile is read and checked locally first, so errors name the file or "standard input". The
// daemon then applies it or, with dryRun, only plans it, and the plan is printed like the direct
// load.
int loadThroughDaemon(CommandContext& context, const DaemonClient& daemon,
                      const std::string& device, const std::string& file, bool dryRun) {
    const auto source = file == "-" ? std::string("standard input") : file;
    // "-" reads standard input through /dev/stdin, so the same readTextFile size limit and errors
    // apply.
    const auto text = readTextFile(file == "-" ? "/dev/stdin" : file);
    // Checked here too, so that the messages name the file as without the daemon.
    const auto profile = parseProfile(text, source);
    const auto chosen = daemon.selectDevice(device);
    ProfileContents contents = profile;
    // The profile's model is checked against the chosen device's VID, PID and serial before
    // anything is sent to the daemon.
    checkProfileModel(contents,
                      {static_cast<uint16_t>(chosen.value("vid", 0)),
                       static_cast<uint16_t>(chosen.value("pid", 0)), serialOf(chosen)},
                      source);
    auto plan = daemon.send(
        "PUT", devicePath(serialOf(chosen), dryRun ? "profile?dry-run=1" : "profile?dry-run=0"),
        text);
    // The daemon's API version is taken for the warning below. It and "profileApi" are removed so
    // that printLoadReport gets only the plan.
    const auto api = plan.value("api", std::string());
    plan.erase("api");
    plan.erase("profileApi");
    auto& output = context.output;
    // The warning is printed only when the profile records an API and it differs from the
    // device's, and never in JSON mode, so the JSON output holds only records.
    if (!profile.api.empty() && profile.api != api && !output.json()) {
        output.out() << fmt::format("{} was saved on API {}; {} speaks API {}\n", source,
                                    profile.api, serialOf(chosen), api);
    }
    printLoadReport(output, plan);
    return 0;
}

} // namespace vexactl
