// What a host pays to keep its device list current: a manager refresh when nothing changed
// (one listing, no device traffic) against one that rebuilds and opens every device, over
// emulated family devices on the in-process bus.
#include <VexaAPI/VexaAPI.h>

#include <benchmark/benchmark.h>

#include <list>

namespace {

using ORV::Emulation::EmulatedBus;

struct Fixture {
    explicit Fixture(int count) : bus(EmulatedBus::install()) {
        const auto models = ORV::Emulation::emulatedVexaModels();
        for (int i = 0; i < count; ++i) {
            const uint32_t location = 0x01000000u | uint32_t(i + 1) << 20;
            bus->plug(ORV::Emulation::makeEmulatedVexaDevice(models[size_t(i) % models.size()],
                                                             std::nullopt, location));
        }
    }
    ~Fixture() { EmulatedBus::uninstall(); }

    std::shared_ptr<EmulatedBus> bus;
    // Real devices only: the simulated catalogue would dominate the rebuild.
    ORV::OrvaneDeviceConf conf{ORV::vexaFamilySet()};
    std::list<std::shared_ptr<ORV::OrvaneDevice>> devices;
    std::vector<ORV::OrvaneDeviceID> added, removed;
};

void BM_RefreshUnchanged(benchmark::State& state) {
    Fixture f(int(state.range(0)));
    ORV::OrvaneDeviceManager manager(f.conf);
    manager.refresh(f.devices, f.added, f.removed);
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.refresh(f.devices, f.added, f.removed));
    }
    state.counters["devices"] = double(f.devices.size());
}
BENCHMARK(BM_RefreshUnchanged)->Arg(1)->Arg(9)->Arg(15)->Unit(benchmark::kMicrosecond);

void BM_RefreshRebuild(benchmark::State& state) {
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        // A fresh manager sees every device as new: close, rebuild and open them all.
        ORV::OrvaneDeviceManager manager(f.conf);
        f.devices.clear();
        benchmark::DoNotOptimize(manager.refresh(f.devices, f.added, f.removed));
    }
    state.counters["devices"] = double(f.devices.size());
}
BENCHMARK(BM_RefreshRebuild)->Arg(1)->Arg(9)->Unit(benchmark::kMicrosecond);

} // namespace
