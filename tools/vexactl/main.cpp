#include "tools/vexactl/Commands.h"
#include "tools/vexactl/EmulatedDevices.h"

#include <VexaAPI/VexaAPI.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    CLI::App app{"Finds, watches and controls the family's USB audio devices."};
    app.require_subcommand(1);
    vexactl::GlobalOptions options;
    std::vector<std::string> emulate;
    app.add_flag("--json", options.json, "Print JSON instead of text");
    app.add_flag("--simulated", options.simulated, "Also show simulated devices (vendor 0xFFFE)");
    app.add_option("--emulate", emulate,
                   "Put an emulated MODEL[@MAJOR.MINOR] on an emulated bus instead of the real "
                   "one (repeatable)");

    auto* version = app.add_subcommand("version", "Library version and dependency check");
    auto* list = app.add_subcommand("list", "Attached devices");
    auto* watch = app.add_subcommand("watch", "Arrivals and removals as they happen");
    std::optional<unsigned> count;
    watch->add_option("--count", count, "Stop after this many events")->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    try {
        std::shared_ptr<ORV::Emulation::EmulatedBus> bus;
        if (!emulate.empty()) {
            bus = vexactl::installEmulatedDevices(emulate);
        }
        if (*version) {
            const int32_t dependencies = vexaapi_dependencyCheck();
            std::printf("VexaAPI %s\n", vexaapi_getVersionAsStr());
            std::printf("dependency check: %d (external DFU library %s)\n", dependencies,
                        dependencies == 0 ? "usable" : "not usable");
            return 0;
        }
        if (*list) {
            return vexactl::listCommand(options, stdout, stderr);
        }
        if (*watch) {
            return vexactl::watchCommand(options, count, stdout);
        }
    } catch (const std::exception& e) {
        if (options.json) {
            std::fprintf(stderr, "%s\n", nlohmann::json{{"error", e.what()}}.dump().c_str());
        } else {
            std::fprintf(stderr, "vexactl: %s\n", e.what());
        }
        return 1;
    }
    return 2;
}
