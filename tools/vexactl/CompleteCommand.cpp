#include "CommandTable.h"
#include <VexaHost/DeviceSession.h>
#include <VexaHost/ModelCatalogues.h>

#include <CLI/CLI.hpp>

#include <ostream>

namespace vexactl {

using namespace vexa::host;

namespace {

// The words bash completion offers, one per line: "devices" (serial numbers), "keys
// DEVICE" (the keys of that device), "models". Failures print nothing: a completion
// never shows an error in the middle of the line being typed.
class CompleteCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* complete = app.add_subcommand("complete", "Words for shell completion");
        complete->group(""); // not listed in help
        complete->add_option("WHAT", what_, "devices, keys or models")->required();
        complete->add_option("DEVICE", device_, "The device whose keys are wanted");
        return complete;
    }

    int run(CommandContext& context) override {
        auto& out = context.output.out();
        try {
            if (what_ == "devices") {
                for (const auto& device : context.directory.enumerate()) {
                    out << device->deviceId().serialNumber << '\n';
                }
            } else if (what_ == "keys" && !device_.empty()) {
                const auto opened = context.directory.openSelected(device_);
                for (const auto& key : sessionOf(*opened)->getKeys("")) {
                    out << key << '\n';
                }
            } else if (what_ == "models") {
                for (const auto& catalogue : modelCatalogues()) {
                    out << catalogue.model << '\n';
                }
            }
        } catch (const std::exception&) {
            return 1;
        }
        return 0;
    }

private:
    std::string what_;
    std::string device_;
};

} // namespace

std::unique_ptr<Command> makeCompleteCommand() {
    return std::make_unique<CompleteCommand>();
}

} // namespace vexactl
