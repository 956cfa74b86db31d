#include "tools/vexactl/Commands.h"
#include "tools/vexactl/DeviceModelName.h"

#include <VexaAPI/VexaAPI.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <utility>

namespace vexactl {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) {
    interrupted = 1;
}

} // namespace

int watchCommand(const GlobalOptions& options, std::optional<unsigned> count, std::FILE* out) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // The detector's thread only queues; printing happens here.
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::pair<ORV::OrvaneDeviceID, bool>> events;
    auto detector = ORV::OrvaneDevice::attachDetachDetectionThread(
        [&](ORV::OrvaneDeviceID id, bool present) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::move(id), present);
            queued.notify_one();
        },
        toolConfiguration(options));

    unsigned printed = 0;
    while (!interrupted && (!count || printed < *count)) {
        std::unique_lock lock(mutex);
        // Signals cannot notify a condition variable: look at the flag a few times a second.
        queued.wait_for(lock, std::chrono::milliseconds(200), [&] { return !events.empty(); });
        while (!events.empty() && (!count || printed < *count)) {
            auto [id, present] = std::move(events.front());
            events.pop_front();
            const std::string model = deviceModelName(id);
            if (options.json) {
                const nlohmann::json line = {{"event", present ? "arrived" : "removed"},
                                             {"model", model},
                                             {"vid", id.vid},
                                             {"pid", id.pid},
                                             {"serial", id.serialNumber}};
                std::fprintf(out, "%s\n", line.dump().c_str());
            } else {
                std::fprintf(out, "%s %s %04x:%04x %s\n", present ? "arrived" : "removed",
                             model.c_str(), id.vid, id.pid, id.serialNumber.c_str());
            }
            std::fflush(out);
            ++printed;
        }
    }
    return 0;
}

} // namespace vexactl
