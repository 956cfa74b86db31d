// A 1 MiB download to an emulated device in DFU mode on a umockdev testbed, the way each
// host really does it: our DFU engine through the DFU_ entry points over libusb, against
// Debian's dfu-util -D on the same device. Wall time of each download and the control
// transfers that reached the device, side by side in one run. The engine pauses for a fixed
// second before a download (devices get that long to settle after a restart); that pause
// is reported on its own and the ratio is given with and without it.
//
// Run under umockdev-wrapper (bench/run.sh does): without the preload it reports an error.

#include "BenchSupport.h"

#include "support/Clock.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/FirmwareImageHeader.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include <VexaAPI/DfuApi.h>
#include <VexaAPI/TStatus.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace {

using namespace ORV::Emulation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real clock, keeping count of the time the engine spends in its fixed pauses (the
// settle time before a procedure) so that they can be reported apart.
class PauseCountingClock final : public ORV::Support::Clock {
public:
    TimePoint now() const override { return real_.now(); }
    void sleepFor(Duration duration) override {
        slept_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
        real_.sleepFor(duration);
    }
    double sleptNs() const { return double(slept_.load()); }

private:
    ORV::Support::SystemClock real_;
    std::atomic<int64_t> slept_{0};
};

bool runQuietly(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The device answers without poll time-outs, so that both hosts spend their time on the
// transfers and their own work.
std::shared_ptr<EmulatedVexaDevice> dfuModeDevice() {
    auto profile = makeVexaProfile("VexaDelta2", std::nullopt, 0x01200000);
    auto device = std::make_shared<EmulatedVexaDevice>(*profile, DeviceMode::Dfu);
    EmulatedDfuBehaviour behaviour;
    behaviour.pollTimeoutMs = 0;
    behaviour.busyPolls = 0;
    device->setDfuBehaviour(behaviour);
    return device;
}

bool ourDownload(const VexaDeviceProfile& p, const std::vector<uint8_t>& image) {
    const tagDfuVidPid filter[] = {{p.vendorId, p.dfuProductId}};
    if (DFU_EnumerateDevices(filter, 1) != Pellix::TSTATUS_SUCCESS || DFU_GetDeviceCount() != 1 ||
        DFU_LoadFirmwareImageFromBuffer(image.data(), uint32_t(image.size())) !=
            Pellix::TSTATUS_SUCCESS ||
        DFU_StartDownload(0, 0, DFU_PROC_FLAG_NO_RESTART) != Pellix::TSTATUS_SUCCESS) {
        return false;
    }
    tagDfuProcState state = DfuProcState_Idle;
    uint32_t done = 0, total = 0;
    int error = 0;
    do {
        std::this_thread::sleep_for(2ms);
        DFU_GetStatus(&state, &done, &total, &error);
    } while (state != DfuProcState_Finished && state != DfuProcState_Failed);
    DFU_EndProc();
    DFU_UnloadFirmwareImage();
    return state == DfuProcState_Finished;
}

void BM_TestbedDownload_vs_DfuUtil(benchmark::State& state) {
    if (!UmockdevTestbed::preloadActive()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    if (!runQuietly("command -v dfu-util")) {
        state.SkipWithError("dfu-util is not installed");
        return;
    }
    auto clock = std::make_shared<PauseCountingClock>();
    ORV::Support::installProcessClock(clock);
    UmockdevTestbed testbed;
    const auto device = dfuModeDevice();
    testbed.plug(device);
    const auto& p = device->profile();
    const auto image = makeFirmwareImage(p.vendorId, p.productId, {5, 6, 7}, 1u << 20, 3);
    const fs::path file = fs::temp_directory_path() / fmt::format("vexa-bench-{}.bin", getpid());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string dfuUtil =
        fmt::format("dfu-util -d {:04x}:{:04x} -D {}", p.vendorId, p.dfuProductId, file.string());

    std::vector<double> ratios, activeRatios, oursMs, pausesMs, baseMs, transferRatios;
    double oursTransfers = 0, baseTransfers = 0;
    bool oursFirst = false;
    for (auto _ : state) {
        double o = 0, b = 0, paused = 0;
        bool ok = true;
        const auto transfersSoFar = [&] {
            return double(testbed.counters(*device).controlTransfers);
        };
        const auto runOurs = [&] {
            const double before = transfersSoFar();
            const double sleptBefore = clock->sleptNs();
            o = VexaBench::timeNs([&] { ok = ourDownload(p, image) && ok; });
            paused = clock->sleptNs() - sleptBefore;
            oursTransfers = transfersSoFar() - before;
        };
        const auto runBaseline = [&] {
            const double before = transfersSoFar();
            b = VexaBench::timeNs([&] { ok = runQuietly(dfuUtil) && ok; });
            baseTransfers = transfersSoFar() - before;
        };
        if (oursFirst) {
            runOurs();
            runBaseline();
        } else {
            runBaseline();
            runOurs();
        }
        oursFirst = !oursFirst;
        if (!ok || device->lastDownloadedImage() != image) {
            state.SkipWithError("a download failed");
            break;
        }
        ratios.push_back(o / b);
        activeRatios.push_back((o - paused) / b);
        oursMs.push_back(o / 1e6);
        pausesMs.push_back(paused / 1e6);
        baseMs.push_back(b / 1e6);
        transferRatios.push_back(oursTransfers / baseTransfers);
    }
    fs::remove(file);
    ORV::Support::installProcessClock(nullptr);
    state.counters["time_ratio"] = VexaBench::median(ratios);
    state.counters["time_ratio_without_pauses"] = VexaBench::median(activeRatios);
    state.counters["ours_pauses_ms"] = VexaBench::median(pausesMs);
    state.counters["ours_ms"] = VexaBench::median(oursMs);
    state.counters["dfu_util_ms"] = VexaBench::median(baseMs);
    state.counters["transfer_ratio"] = VexaBench::median(transferRatios);
    state.counters["ours_transfers"] = oursTransfers;
    state.counters["dfu_util_transfers"] = baseTransfers;
}
BENCHMARK(BM_TestbedDownload_vs_DfuUtil)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace
