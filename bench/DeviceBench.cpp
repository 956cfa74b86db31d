// A host's device loop: opening a simulated VexaZeta 1.20, polling it, and refreshing the
// device list of ten emulated devices when nothing changed.

#include "BenchSupport.h"

#include <VexaAPI/VexaAPI.h>

#include <list>
#include <memory>

namespace {

using namespace ORV;

const OrvaneDeviceID kZeta{0xFFFE, 0x0054, "DUM_ZET_v1.20"};

// Reported against a fixed budget (the figure is "per cent of the budget"), with the
// allocations it takes.
void BM_OpenSimulatedZeta(benchmark::State& state) {
    // The first open builds the catalogue; a host pays that once per process.
    OrvaneDeviceDummyBackend::makeDevice(kZeta, {})->open(false);
    std::vector<double> times;
    uint64_t allocations = 0, opens = 0;
    for (auto _ : state) {
        const uint64_t before = VexaBench::allocationCount();
        times.push_back(VexaBench::timeNs([&] {
            auto device = OrvaneDeviceDummyBackend::makeDevice(kZeta, {});
            benchmark::DoNotOptimize(device->open(false));
        }));
        allocations += VexaBench::allocationCount() - before;
        ++opens;
    }
    state.counters["open_us"] = VexaBench::median(times) / 1000.0;
    state.counters["allocs_per_open"] = double(allocations) / double(opens);
}
BENCHMARK(BM_OpenSimulatedZeta);

// CPU time of one tick against the bus time of the transfers it makes, at high speed: a
// control transfer of a message takes one 125 µs microframe at best.
void tickAgainstBus(benchmark::State& state, bool withEdit) {
    auto device = OrvaneDeviceDummyBackend::makeDevice(kZeta, {});
    auto& model = dynamic_cast<BaseVexaDevice&>(*device);
    model.open(false);
    const auto session = model.getSessionAPI();
    const SessionAPI::Param mute = session->getParam("/input/xlr1/mute");
    size_t reads = 0;
    for (const auto& pair : session->impl().messages) {
        if (pair.view.tick && pair.state.device)
            ++reads;
    }
    const double transfers = double(reads + (withEdit ? 1 : 0));
    bool value = false;
    std::vector<double> times;
    uint64_t allocations = 0, ticks = 0;
    for (auto _ : state) {
        if (withEdit) {
            value = !value;
            mute.set(value);
        }
        const uint64_t before = VexaBench::allocationCount();
        times.push_back(VexaBench::timeNs([&] { model.tick(false); }));
        allocations += VexaBench::allocationCount() - before;
        ++ticks;
    }
    if (withEdit && std::get<bool>(mute.get()) != value)
        state.SkipWithError("the edit did not come back from the simulated device");
    const double busNs = transfers * 125000.0;
    state.counters["cpu_percent_of_bus"] = 100.0 * VexaBench::median(times) / busNs;
    state.counters["tick_ns"] = VexaBench::median(times);
    state.counters["transfers"] = transfers;
    state.counters["allocs_per_tick"] = double(allocations) / double(ticks);
}

void BM_TickWithOneEdit_vs_BusTime(benchmark::State& state) {
    tickAgainstBus(state, true);
}
BENCHMARK(BM_TickWithOneEdit_vs_BusTime);

void BM_TickIdle_vs_BusTime(benchmark::State& state) {
    tickAgainstBus(state, false);
}
BENCHMARK(BM_TickIdle_vs_BusTime);

// The same through the whole USB path: a VexaZeta 1.20 emulated on the in-process bus,
// opened by the device manager as a host would, each tick's control transfers counted on
// the bus.
void tickEmulatedAgainstBus(benchmark::State& state, bool withEdit) {
    using ORV::Emulation::EmulatedBus;
    auto bus = EmulatedBus::install();
    bus->plug(
        Emulation::makeEmulatedVexaDevice("VexaZeta", OrvaneDeviceVersionPair{1, 20}, 0x01100000u));
    {
        OrvaneDeviceManager manager(OrvaneDeviceConf{vexaFamilySet()});
        std::list<std::shared_ptr<OrvaneDevice>> devices;
        std::vector<OrvaneDeviceID> added, removed;
        manager.refresh(devices, added, removed);
        auto* model =
            devices.empty() ? nullptr : dynamic_cast<BaseVexaDevice*>(devices.front().get());
        if (model == nullptr || !model->getSessionAPI()) {
            state.SkipWithError("no emulated VexaZeta opened");
            EmulatedBus::uninstall();
            return;
        }
        const SessionAPI::Param mute = model->getSessionAPI()->getParam("/input/xlr1/mute");
        bool value = false;
        std::vector<double> times;
        uint64_t allocations = 0, ticks = 0;
        bus->resetCounters();
        for (auto _ : state) {
            if (withEdit) {
                value = !value;
                mute.set(value);
            }
            const uint64_t before = VexaBench::allocationCount();
            times.push_back(VexaBench::timeNs([&] { model->tick(false); }));
            allocations += VexaBench::allocationCount() - before;
            ++ticks;
        }
        const double transfers = double(bus->counters().controlTransfers) / double(ticks);
        state.counters["cpu_percent_of_bus"] =
            100.0 * VexaBench::median(times) / (transfers * 125000.0);
        state.counters["tick_ns"] = VexaBench::median(times);
        state.counters["transfers"] = transfers;
        state.counters["allocs_per_tick"] = double(allocations) / double(ticks);
    }
    EmulatedBus::uninstall();
}

void BM_EmulatedTickWithOneEdit_vs_BusTime(benchmark::State& state) {
    tickEmulatedAgainstBus(state, true);
}
BENCHMARK(BM_EmulatedTickWithOneEdit_vs_BusTime);

void BM_EmulatedTickIdle_vs_BusTime(benchmark::State& state) {
    tickEmulatedAgainstBus(state, false);
}
BENCHMARK(BM_EmulatedTickIdle_vs_BusTime);

// Ten emulated devices on the in-process bus; a refresh that finds the same devices must
// neither talk to them nor reopen them.
void BM_IdleRefreshTenDevices(benchmark::State& state) {
    using ORV::Emulation::EmulatedBus;
    auto bus = EmulatedBus::install();
    const auto models = Emulation::emulatedVexaModels();
    for (int i = 0; i < 10; ++i) {
        const uint32_t location = 0x01000000u | uint32_t(i + 1) << 20;
        bus->plug(Emulation::makeEmulatedVexaDevice(models[size_t(i) % models.size()], std::nullopt,
                                                    location));
    }
    {
        OrvaneDeviceManager manager(OrvaneDeviceConf{vexaFamilySet()});
        std::list<std::shared_ptr<OrvaneDevice>> devices;
        std::vector<OrvaneDeviceID> added, removed;
        manager.refresh(devices, added, removed);
        bus->resetCounters();
        uint64_t allocations = 0, refreshes = 0;
        for (auto _ : state) {
            const uint64_t before = VexaBench::allocationCount();
            benchmark::DoNotOptimize(manager.refresh(devices, added, removed));
            allocations += VexaBench::allocationCount() - before;
            ++refreshes;
        }
        const auto counters = bus->counters();
        state.counters["devices"] = double(devices.size());
        state.counters["transfers_per_refresh"] =
            double(counters.controlTransfers) / double(refreshes);
        state.counters["opens_per_refresh"] = double(counters.opens) / double(refreshes);
        state.counters["allocs_per_refresh"] = double(allocations) / double(refreshes);
    }
    EmulatedBus::uninstall();
}
BENCHMARK(BM_IdleRefreshTenDevices)->Unit(benchmark::kMicrosecond);

} // namespace
