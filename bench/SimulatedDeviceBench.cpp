// A host's main loop over simulated devices, which stand in for hardware in host tests
// and demos: opening one (two sessions built from the catalogue, the device memory and the
// host's) and one polling tick carrying a host edit through the simulated memory. VexaZeta
// 1.20 has the largest catalogue of the family, VexaBeta2 1.5 one of the smallest.

#include <VexaAPI/VexaAPI.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace ORV;

const OrvaneDeviceID kZeta{0xFFFE, 0x0054, "DUM_ZET_v1.20"};
const OrvaneDeviceID kBeta2{0xFFFE, 0x3045, "DUM_BET_v1.5"};

const OrvaneDeviceID& identity(int64_t which) {
    return which == 0 ? kZeta : kBeta2;
}

void BM_SimulatedDeviceOpen(benchmark::State& state) {
    const OrvaneDeviceID& id = identity(state.range(0));
    for (auto _ : state) {
        auto device = OrvaneDeviceDummyBackend::makeDevice(id, {});
        benchmark::DoNotOptimize(device->open(false));
    }
    state.SetLabel(id.serialNumber);
}
BENCHMARK(BM_SimulatedDeviceOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SimulatedDeviceTickWithEdit(benchmark::State& state) {
    const OrvaneDeviceID& id = identity(state.range(0));
    auto device = OrvaneDeviceDummyBackend::makeDevice(id, {});
    auto& model = dynamic_cast<BaseVexaDevice&>(*device);
    model.open(false);
    const auto session = model.getSessionAPI();
    const SessionAPI::Param mute =
        session->getParam(id.pid == kZeta.pid ? "/input/xlr1/mute" : "/input/mute");
    bool value = false;
    for (auto _ : state) {
        value = !value;
        mute.set(value);
        model.tick(false);
    }
    if (std::get<bool>(mute.get()) != value) {
        state.SkipWithError("the edit did not come back from the simulated device");
    }
    state.SetLabel(id.serialNumber);
}
BENCHMARK(BM_SimulatedDeviceTickWithEdit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
