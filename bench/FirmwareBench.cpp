// Firmware on the host: the CRC-32 that checks an image header against zlib's, loading a
// 4 MiB image into the firmware holder against one CRC pass over it, and the host CPU that
// the DFU engine spends per block against the bus time of that block.

#include "BenchSupport.h"

#include "support/Clock.h"
#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <VexaAPI/Crc32.h>
#include <VexaAPI/DfuApi.h>
#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/EmulatedVexaDevices.h>
#include <VexaAPI/OrvaneDeviceFWHolder.h>
#include <VexaAPI/TStatus.h>

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace ORV;
using namespace std::chrono_literals;

constexpr size_t kFourMiB = 4u << 20;

std::vector<uint8_t> randomBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(42);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

uint32_t headerCheckCrc(const std::vector<uint8_t>& data) {
    quendel::QDCrc32Sum sum;
    sum.AddBytes(data.data(), data.size());
    return sum.GetSum();
}

// The checksum of an image header is the standard CRC-32, the one zlib computes.
void BM_Crc32_vs_Zlib(benchmark::State& state) {
    const auto data = randomBytes(kFourMiB);
    const uLong expected = crc32(0L, data.data(), static_cast<uInt>(data.size()));
    if (headerCheckCrc(data) != expected) {
        state.SkipWithError("CRC-32 differs from zlib's");
        return;
    }
    uint32_t sink = 0;
    VexaBench::compare(
        state, double(data.size()),
        [&] { sink ^= uint32_t(crc32(0L, data.data(), static_cast<uInt>(data.size()))); },
        [&] { sink ^= headerCheckCrc(data); });
    benchmark::DoNotOptimize(sink);
    state.counters["MiB_per_s"] = 1e9 / state.counters["ours_ns"] / double(1 << 20);
}
BENCHMARK(BM_Crc32_vs_Zlib)->Iterations(60);

// A 4 MiB image whose header sits at its end, handed over to the holder (moved in, as a
// host that read the file itself would), against one CRC pass over the same bytes. The
// holder finds and checks the header; the copy for the next pass is made outside the timing.
void BM_FwHolder_vs_CrcPass(benchmark::State& state) {
    const auto image = Emulation::makeFirmwareImage(0x35F1, 0x0120, {4, 5, 6}, kFourMiB, 9);
    try {
        const OrvaneDeviceFWHolder probe{std::vector<uint8_t>(image)};
        if (probe.version != OrvaneDeviceVersionTriple{4, 5, 6}) {
            throw std::runtime_error("wrong version");
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> ratios, oursNs;
    uint32_t sink = 0;
    bool oursFirst = false;
    for (auto _ : state) {
        std::vector<uint8_t> bytes(image);
        double b = 0, o = 0;
        const auto runOurs = [&] {
            std::optional<OrvaneDeviceFWHolder> holder;
            o = VexaBench::timeNs([&] { holder.emplace(std::move(bytes)); });
            sink ^= holder->version.major;
        };
        const auto runBaseline = [&] {
            b = VexaBench::timeNs([&] { sink ^= headerCheckCrc(image); });
        };
        if (oursFirst) {
            runOurs();
            runBaseline();
        } else {
            runBaseline();
            runOurs();
        }
        oursFirst = !oursFirst;
        ratios.push_back(o / b);
        oursNs.push_back(o);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ratio"] = VexaBench::median(ratios);
    state.counters["ours_us"] = VexaBench::median(oursNs) / 1000.0;
}
BENCHMARK(BM_FwHolder_vs_CrcPass)->Iterations(40);

double processCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// The whole download procedure of the DFU_ entry points (enumeration, dfuIDLE, the blocks,
// manifestation) to an emulated device in DFU mode that never asks for a poll
// time-out, on the in-process bus. Its CPU time, whole process (the emulated device's own
// work included), is set against the bus time of the transfers it made at high speed, one
// 125 µs microframe per control transfer: less than a 4096-byte data stage takes on a real
// bus, so the figure errs on our side of nothing. The library's waits (the settle pauses)
// pass on a manual clock: they cost no CPU and would only make the run long.
void BM_DfuBlock_CpuVsBus(benchmark::State& state) {
    auto clock = std::make_shared<Support::ManualClock>();
    Support::installProcessClock(clock);
    auto bus = Emulation::EmulatedBus::install();
    auto device = Emulation::makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 0x01340000,
                                                    Emulation::EmulatedDeviceMode::Dfu);
    Emulation::EmulatedDfuBehaviour behaviour;
    behaviour.pollTimeoutMs = 0;
    behaviour.busyPolls = 0;
    Emulation::setEmulatedDfuBehaviour(*device, behaviour);
    const auto id = bus->plug(device);
    const auto descriptor = device->deviceDescriptor();
    const uint16_t vid = uint16_t(descriptor[8] | descriptor[9] << 8);
    const uint16_t pid = uint16_t(descriptor[10] | descriptor[11] << 8);
    const auto image = Emulation::makeFirmwareImage(vid, pid, {7, 7, 7}, 1u << 20, 5);
    const double blocks = double((image.size() + 4095) / 4096);

    std::vector<double> percents, cpuPerBlock, transfersPerBlock;
    for (auto _ : state) {
        const tagDfuVidPid filter[] = {{vid, 0xFFFF}};
        // The host loads its image (a file read, a copy) before the download starts.
        if (DFU_LoadFirmwareImageFromBuffer(image.data(), uint32_t(image.size())) !=
            Pellix::TSTATUS_SUCCESS) {
            state.SkipWithError("the image did not load");
            break;
        }
        bus->resetCounters();
        const double cpuBefore = processCpuNs();
        if (DFU_EnumerateDevices(filter, 1) != Pellix::TSTATUS_SUCCESS ||
            DFU_StartDownload(0, 0, DFU_PROC_FLAG_NO_RESTART) != Pellix::TSTATUS_SUCCESS) {
            state.SkipWithError("the download did not start");
            break;
        }
        tagDfuProcState procState = DfuProcState_Idle;
        uint32_t done = 0, total = 0;
        int error = 0;
        do {
            std::this_thread::sleep_for(1ms);
            DFU_GetStatus(&procState, &done, &total, &error);
        } while (procState != DfuProcState_Finished && procState != DfuProcState_Failed);
        DFU_EndProc();
        const double cpu = processCpuNs() - cpuBefore;
        DFU_UnloadFirmwareImage();
        if (procState != DfuProcState_Finished) {
            state.SkipWithError("the download failed");
            break;
        }
        const double transfers = double(bus->counters(id).controlTransfers);
        const double busNs = transfers * 125'000.0;
        percents.push_back(100.0 * cpu / busNs);
        cpuPerBlock.push_back(cpu / blocks);
        transfersPerBlock.push_back(transfers / blocks);
    }
    state.counters["cpu_percent_of_bus"] = VexaBench::median(percents);
    state.counters["cpu_ns_per_block"] = VexaBench::median(cpuPerBlock);
    state.counters["transfers_per_block"] = VexaBench::median(transfersPerBlock);
    bus->unplug(id);
    Emulation::EmulatedBus::uninstall();
    Support::installProcessClock(nullptr);
}
BENCHMARK(BM_DfuBlock_CpuVsBus)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
