#include "tools/vexactl/Commands.h"
#include "tools/vexactl/DeviceSession.h"
#include "tools/vexactl/MeterBar.h"
#include "tools/vexactl/ParameterText.h"
#include "tools/vexactl/ToolError.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace vexactl {

namespace {

struct Meter {
    ORV::SessionAPI::Param param;
    double min = -60.0;
    double max = 0.0;
};

constexpr std::size_t kBarWidth = 40;

double numeric(const ORV::ParamValue& value) {
    double number = 0.0;
    if (!std::holds_alternative<std::string>(value)) {
        ORV::Utils::to_any<double>(value, number);
    }
    return number;
}

std::vector<Meter> metersOf(const ORV::SessionAPI& session, const std::string& prefix) {
    std::vector<Meter> meters;
    for (const auto& param : session.getParams(prefix)) {
        const auto value = param.get();
        if (!param.isReadable() || std::holds_alternative<std::string>(value) ||
            std::holds_alternative<bool>(value)) {
            continue;
        }
        Meter meter{param};
        if (const auto limits = param.limits()) {
            meter.min = numeric(limits->min);
            meter.max = numeric(limits->max);
        }
        meters.push_back(std::move(meter));
    }
    return meters;
}

} // namespace

int runMeters(CommandContext& context, const std::string& device, const MetersOptions& options) {
    const auto opened = context.directory.openSelected(device);
    const auto session = sessionOf(*opened);
    const auto meters = metersOf(*session, options.prefix);
    if (meters.empty()) {
        throw ToolError::failure(fmt::format("{} has no level meters under \"{}\"",
                                             opened->deviceId().serialNumber, options.prefix));
    }
    std::size_t keyWidth = 0;
    for (const auto& meter : meters) {
        keyWidth = std::max(keyWidth, meter.param.key().size());
    }

    auto& output = context.output;
    for (std::size_t frame = 0; options.count == 0 || frame < options.count; ++frame) {
        if (frame != 0) {
            // Sliced so that Ctrl-C ends the wait promptly.
            for (auto left = options.interval; left.count() > 0 && !context.stop.load();) {
                const auto slice = std::min(left, std::chrono::milliseconds(50));
                std::this_thread::sleep_for(slice);
                left -= slice;
            }
        }
        if (context.stop.load()) {
            break;
        }
        opened->tick(true);

        if (output.json()) {
            nlohmann::json levels = nlohmann::json::object();
            for (const auto& meter : meters) {
                levels[std::string(meter.param.key())] = valueJson(meter.param.get());
            }
            output.record({{"frame", frame}, {"levels", levels}});
            continue;
        }
        if (options.terminal && frame != 0) {
            // Back to the first bar of the previous frame.
            output.out() << fmt::format("\x1b[{}A", meters.size());
        }
        for (const auto& meter : meters) {
            const auto value = meter.param.get();
            output.out() << fmt::format("{:<{}} [{}] {:>8}", meter.param.key(), keyWidth,
                                        meterBar(numeric(value), meter.min, meter.max, kBarWidth),
                                        displayText(value));
            output.out() << (options.terminal ? "\x1b[K\n" : "\n");
        }
        if (!options.terminal) {
            output.out() << '\n';
        }
        output.out().flush();
    }
    return 0;
}

} // namespace vexactl
