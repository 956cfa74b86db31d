#include "tools/vexactl/CommandLine.h"

#include "tools/vexactl/Commands.h"
#include "tools/vexactl/DeviceDirectory.h"
#include "tools/vexactl/EmulatedDevices.h"
#include "tools/vexactl/Output.h"
#include "tools/vexactl/ToolError.h"

#include <VexaAPI/VexaAPI.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vexactl {

namespace {

int printVersion(Output& output) {
    const int32_t dependencies = vexaapi_dependencyCheck();
    if (output.json()) {
        output.record({{"version", vexaapi_getVersionAsStr()},
                       {"dependencyCheck", dependencies},
                       {"externalDfuLibrary", dependencies == 0}});
        return 0;
    }
    output.out() << fmt::format("VexaAPI {}\n", vexaapi_getVersionAsStr());
    output.out() << fmt::format("dependency check: {} (external DFU library {})\n", dependencies,
                                dependencies == 0 ? "usable" : "not usable");
    return 0;
}

bool wantsJson(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::atomic<bool>& stop) {
    CLI::App app{"Finds, shows and changes the settings of Vexa USB audio devices.", "vexactl"};
    app.require_subcommand(0, 1);
    // Global options may also follow the command: "vexactl list --json".
    app.fallthrough();

    bool json = false;
    bool simulated = false;
    std::vector<std::string> emulate;
    app.add_flag("--json", json, "Print JSON: one object per line");
    app.add_flag("--simulated", simulated, "Also show the simulated devices (vendor 0xFFFE)");
    app.add_option("--emulate", emulate,
                   "Put an emulated device on an in-process bus instead of using the real one "
                   "(repeatable)")
        ->type_name("MODEL[@VERSION]");

    auto* version = app.add_subcommand("version", "Library version and dependency check");
    auto* list = app.add_subcommand("list", "Attached devices");

    auto* watch = app.add_subcommand("watch", "Arrivals and removals as they happen (Ctrl-C ends)");
    WatchOptions watchOptions;
    double watchTimeout = 0.0;
    watch->add_option("--count", watchOptions.count, "Stop after N events")
        ->check(CLI::PositiveNumber);
    watch->add_option("--timeout", watchTimeout, "Stop after SECONDS")
        ->check(CLI::NonNegativeNumber);

    std::string device;
    auto* show =
        app.add_subcommand("show", "Parameters of a device, in the session's printed forms");
    std::string prefix = "/";
    show->add_option("DEVICE", device, "Serial number or list index")->required();
    show->add_option("PREFIX", prefix, "Only the keys beginning with PREFIX");
    bool details = false;
    bool descriptions = false;
    auto* detailsFlag =
        show->add_flag("--details", details, "Access, type, range, description, enumerations");
    auto* descriptionsFlag = show->add_flag("--descriptions", descriptions, "Descriptions only");
    detailsFlag->excludes(descriptionsFlag);

    std::string key;
    auto* get = app.add_subcommand("get", "One parameter");
    get->add_option("DEVICE", device, "Serial number or list index")->required();
    get->add_option("KEY", key, "Full key, e.g. /input/xlr1/gain")->required();

    std::string value;
    auto* set =
        app.add_subcommand("set", "Change one parameter; prints what the device then reports");
    set->add_option("DEVICE", device, "Serial number or list index")->required();
    set->add_option("KEY", key, "Full key, e.g. /input/xlr1/gain")->required();
    set->add_option("VALUE", value, "A number, true/false, text or an enumeration name")
        ->required();

    auto* meters = app.add_subcommand("meters", "Level meters as live bars (Ctrl-C ends)");
    MetersOptions metersOptions;
    int intervalMs = 100;
    meters->add_option("DEVICE", device, "Serial number or list index")->required();
    meters->add_option("--count", metersOptions.count, "Stop after N frames")
        ->check(CLI::PositiveNumber);
    meters->add_option("--interval", intervalMs, "Milliseconds between frames")
        ->check(CLI::Range(0, 60000));
    meters->add_option("--prefix", metersOptions.prefix, "Meters are the keys under PREFIX");

    Output output(out, err, wantsJson(argc, argv));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        // Help for a subcommand is thrown from inside it; anything else is a usage error.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            std::ostringstream text;
            app.exit(e, text, text);
            out << text.str();
            return 0;
        }
        output.error(fmt::format("{} (see vexactl --help)", e.what()));
        return 2;
    }

    try {
        if (app.get_subcommands().empty()) {
            throw ToolError::badInput("no command given: one of version, list, watch, show, get, "
                                      "set, meters (see vexactl --help)");
        }
        if (version->parsed()) {
            return printVersion(output);
        }
        // The emulated bus must replace the system's stack before the library first
        // touches USB; it outlives every device below.
        std::optional<EmulatedDevices> emulated;
        if (!emulate.empty()) {
            emulated.emplace(emulate);
        }
        const DeviceDirectory directory(simulated);
        CommandContext context{output, directory, stop};

        if (list->parsed()) {
            return runList(context);
        }
        if (watch->parsed()) {
            if (watchTimeout > 0.0) {
                watchOptions.timeout =
                    std::chrono::milliseconds(static_cast<int64_t>(watchTimeout * 1000.0 + 0.5));
            }
            return runWatch(context, watchOptions);
        }
        if (show->parsed()) {
            const auto level = details        ? ORV::PrintDetailLevel::Details
                               : descriptions ? ORV::PrintDetailLevel::Descriptions
                                              : ORV::PrintDetailLevel::Values;
            return runShow(context, device, prefix, level);
        }
        if (get->parsed()) {
            return runGet(context, device, key);
        }
        if (set->parsed()) {
            return runSet(context, device, key, value);
        }
        if (meters->parsed()) {
            metersOptions.interval = std::chrono::milliseconds(intervalMs);
            metersOptions.terminal = !json && (&out == &std::cout) && isatty(STDOUT_FILENO);
            return runMeters(context, device, metersOptions);
        }
    } catch (const ToolError& e) {
        output.error(e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        output.error(e.what());
        return 1;
    }
    return 0;
}

} // namespace vexactl
