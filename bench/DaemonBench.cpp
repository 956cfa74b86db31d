// vexad's performance targets, each a ratio against a baseline measured in the same run:
// - idle CPU with four emulated devices, against the bare polling of the same devices (one
//   thread ticking them at the same period, no daemon around it);
// - fifty event streams at once, against one: every change reaches every client, and how
//   much longer it takes them all;
// - the page of a VexaZeta 1.20 (1,188 keys) interactive in headless Chromium, against the
//   daemon's start page in the same browser (needs chromium, chromium-driver and
//   python3-selenium; skipped without them).
#include "tools/vexad/Daemon.h"

#include <VexaAPI/VexaAPI.h>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time used so far by all threads of the process, in seconds. Only differences between two
// readings are meaningful.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct EmulatedDesk {
    explicit EmulatedDesk(
        const std::vector<std::pair<const char*, ORV::OrvaneDeviceVersionPair>>& models) {
        bus = ORV::Emulation::EmulatedBus::install();
        uint32_t port = 1;
        for (const auto& [model, version] : models) {
            // Shift binds tighter than |, and port++ yields the old value. So the first device
            // sits at 0x01100000, the second at 0x01200000, and so on.
            bus->plug(
                ORV::Emulation::makeEmulatedVexaDevice(model, version, 0x01000000u | port++ << 20));
        }
    }
    // Uninstalling the bus when the desk goes away removes every device plugged here with it.
    ~EmulatedDesk() { ORV::Emulation::EmulatedBus::uninstall(); }
    std::shared_ptr<ORV::Emulation::EmulatedBus> bus;
};

struct RunningDaemon {
    explicit RunningDaemon(std::chrono::milliseconds poll = 50ms) {
        vexad::DaemonOptions options;
        // Port 0 is passed, so the benchmarks read the actual port back through daemon->port()
        // rather than assuming one.
        options.port = 0;
        options.runtimeFile = false;
        options.poll = poll;
        daemon = std::make_unique<vexad::Daemon>(options);
        std::string error;
        if (!daemon->start(error)) {
            // A failed start throws from the constructor, so the destructor never runs and no
            // server thread is left to join.
            throw std::runtime_error(error);
        }
        server = std::thread([this] { daemon->serve(); });
        // Waits until the daemon reports serving, so requests sent right after construction do not
        // race its start.
        while (!daemon->serving()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~RunningDaemon() {
        // stop comes first so that serve can return; join then waits for the server thread to end.
        daemon->stop();
        server.join();
    }
    std::unique_ptr<vexad::Daemon> daemon;
    std::thread server;
};

const std::vector<std::pair<const char*, ORV::OrvaneDeviceVersionPair>> kFourDevices = {
    {"VexaDelta2", {2, 3}}, {"VexaZeta", {1, 20}}, {"VexaEpsilon2", {2, 3}}, {"VexaBeta2", {1, 5}}};

// CPU of the whole process over `window`, in per cent of one core.
template <typename Idle> double cpuPercent(std::chrono::milliseconds window, Idle&& idle) {
    // For example, 0.06 s of CPU over 3 s of wall time gives 100 * 0.06 / 3 = 2 per cent of one
    // core.
    const auto cpu = processCpuSeconds();
    const auto start = Clock::now();
    idle(window);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (processCpuSeconds() - cpu) / wall;
}

void BM_IdleFourDevices_vs_BarePolling(benchmark::State& state) {
    const EmulatedDesk desk(kFourDevices);
    double daemonTotal = 0;
    double bareTotal = 0;
    for (auto _ : state) {
        {
            RunningDaemon running;
            // Waits out the start-up, opening and first ticks, so the window measures steady idle
            // cost only.
            std::this_thread::sleep_for(300ms); // opened, first ticks done
            daemonTotal += cpuPercent(3s, [](auto window) { std::this_thread::sleep_for(window); });
        }
        {
            ORV::OrvaneDeviceManager manager(ORV::vexaFamilySet());
            std::list<std::shared_ptr<ORV::OrvaneDevice>> devices;
            std::vector<ORV::OrvaneDeviceID> added, removed;
            // A single refresh opens the same devices once; after that only ticks run, with no
            // daemon around them.
            manager.refresh(devices, added, removed);
            bareTotal += cpuPercent(3s, [&](auto window) {
                // Advancing a fixed deadline by 50 ms and sleeping until it keeps the period
                // steady however long the ticks take. It matches the daemon's default 50 ms poll
                // and gives about 60 rounds in 3 s.
                auto next = Clock::now();
                const auto end = next + window;
                while (next < end) {
                    for (auto& device : devices) {
                        device->tick(false);
                    }
                    next += 50ms;
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["daemon_cpu_percent"] = daemonTotal / n;
    state.counters["bare_cpu_percent"] = bareTotal / n;
    // Both totals share the same iteration count, so this ratio of totals equals the ratio of the
    // averages.
    state.counters["ratio"] = daemonTotal / bareTotal;
}
BENCHMARK(BM_IdleFourDevices_vs_BarePolling)->Iterations(3)->Unit(benchmark::kMillisecond);

// Clients that read the event stream and count the changes they saw of one key.
class StreamClients {
public:
    StreamClients(int port, int count) {
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<Client>(port);
            // Each Client lives in a unique_ptr, so the raw pointer the thread captures stays
            // valid when clients_ grows.
            auto* raw = client.get();
            client->thread = std::thread([raw] {
                // Get blocks for as long as the stream lasts. Each chunk is appended under the
                // client's mutex, and returning false ends the stream once stop is set.
                raw->http.Get("/api/v1/events?meters=none", [raw](const char* data, size_t n) {
                    std::lock_guard lock(raw->mutex);
                    raw->text.append(data, n);
                    return !raw->stop.load();
                });
            });
            clients_.push_back(std::move(client));
        }
        for (auto& client : clients_) {
            // Every client must have received ": connected" before the constructor returns.
            // Otherwise changes sent right after could precede a late subscription and look
            // missed.
            while (!client->contains(": connected")) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    ~StreamClients() {
        for (auto& client : clients_) {
            client->stop = true;
            // The stop flag is checked only when data arrives, so http.stop() closes the
            // connection to make a Get waiting for data return before join.
            client->http.stop();
            client->thread.join();
        }
    }
    bool allContain(const std::string& needle) {
        for (auto& client : clients_) {
            if (!client->contains(needle)) {
                return false;
            }
        }
        return true;
    }
    // Clients that miss one of the values 1..last of the key's changes.
    int missing(int last) {
        // A client counts at most once, however many values it lacks, because the inner loop
        // breaks at its first missing value.
        int count = 0;
        for (auto& client : clients_) {
            for (int value = 1; value <= last; ++value) {
                // The needle is a compact dump, such as {"text":"7 dB","value":7}, with keys in
                // sorted order. A match needs the daemon's stream to carry exactly this text.
                if (!client->contains(nlohmann::json{
                        {"text", std::to_string(value) + " dB"},
                        {"value", value}}.dump())) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    }

private:
    struct Client {
        // A 60 s read timeout keeps the idle stream open through waits of up to 30 s.
        explicit Client(int port) : http("127.0.0.1", port) { http.set_read_timeout(60, 0); }
        bool contains(const std::string& needle) {
            std::lock_guard lock(mutex);
            return text.find(needle) != std::string::npos;
        }
        httplib::Client http;
        std::mutex mutex;
        std::string text;
        std::atomic<bool> stop{false};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Client>> clients_;
};

// Sends 40 changes of one key and waits until every client has seen the last; the time
// until then, and the clients that missed any change.
std::pair<double, int> deliver(int port, int clientCount) {
    StreamClients clients(port, clientCount);
    httplib::Client writer("127.0.0.1", port);
    constexpr int kChanges = 40;
    const auto start = Clock::now();
    for (int value = 1; value <= kChanges; ++value) {
        writer.Patch("/api/v1/devices/D201100000/params",
                     nlohmann::json{{"/input/xlr1/gain", value}}.dump(), "application/json");
    }
    const auto last =
        nlohmann::json{{"text", std::to_string(kChanges) + " dB"}, {"value", kChanges}}.dump();
    // Polls every 1 ms until all clients hold the last value, or gives up after 30 s. The time
    // includes that polling step.
    while (!clients.allContain(last) && Clock::now() - start < 30s) {
        std::this_thread::sleep_for(1ms);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Counted even after a time-out, so a stalled run still shows which clients missed changes.
    const int missed = clients.missing(kChanges);
    // Puts the gain back to 0, so every call starts from the same value.
    writer.Patch("/api/v1/devices/D201100000/params", R"({"/input/xlr1/gain": 0})",
                 "application/json");
    return {ms, missed};
}

void BM_FiftyStreams_vs_OneStream(benchmark::State& state) {
    const EmulatedDesk desk({{"VexaDelta2", {2, 3}}});
    // One daemon and one device serve every iteration; both deliveries run against it.
    RunningDaemon running;
    const int port = running.daemon->port();
    double fifty = 0;
    double one = 0;
    int missed = 0;
    for (auto _ : state) {
        // Fifty clients always go first in an iteration, and one client follows on the same
        // daemon.
        const auto [manyMs, manyMissed] = deliver(port, 50);
        const auto [oneMs, oneMissed] = deliver(port, 1);
        fifty += manyMs;
        one += oneMs;
        missed += manyMissed + oneMissed;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["fifty_ms"] = fifty / n;
    state.counters["one_ms"] = one / n;
    state.counters["ratio"] = fifty / one;
    // A total over all iterations, not an average.
    state.counters["clients_missing_events"] = missed;
}
BENCHMARK(BM_FiftyStreams_vs_OneStream)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ZetaPageInteractive_vs_StartPage(benchmark::State& state) {
    const EmulatedDesk desk({{"VexaZeta", {1, 20}}});
    RunningDaemon running;
    // Prefers the system interpreter and otherwise leaves the lookup to the shell's PATH.
    const auto python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const auto command = std::string(python) + " " + VEXAD_PAGE_TIMING +
                         " --url http://127.0.0.1:" + std::to_string(running.daemon->port()) +
                         "/ --serial ZT01100000";
    double page = 0;
    double baseline = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double pageMs = 0;
        double baselineMs = 0;
        // The script prints two numbers: the page time, then the start page time, in ms. A null
        // pipe gives read 0 and status -1, so it fails the check below like any other failure.
        const int read = pipe ? std::fscanf(pipe, "%lf %lf", &pageMs, &baselineMs) : 0;
        const int status = pipe ? ::pclose(pipe) : -1;
        if (read != 2 || status != 0) {
            state.SkipWithError("the page timing did not run (chromium, chromium-driver and "
                                "python3-selenium are needed)");
            // One failed run skips the whole benchmark and leaves no counters.
            return;
        }
        page += pageMs;
        baseline += baselineMs;
        // With manual time, each iteration is reported as the page time alone, not the whole
        // script run.
        state.SetIterationTime(pageMs / 1000.0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["page_ms"] = page / n;
    state.counters["start_page_ms"] = baseline / n;
    state.counters["ratio"] = page / baseline;
}
BENCHMARK(BM_ZetaPageInteractive_vs_StartPage)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
