// Cost of the USB access layer over the emulated bus: control transfers, string reads and
// enumerations, without the device's own work (the device answers at once).
#include "transport/usb/TestUsbDevice.h"

#include "transport/usb/UsbDevice.h"
#include "transport/usb/UsbDeviceEnumerator.h"

#include <VexaAPI/EmulatedBus.h>

#include <benchmark/benchmark.h>

namespace {

using namespace Pellix;
using ORV::Emulation::EmulatedBus;

// Each plugged test device has vendor 0x1234 and product i + 1 (so 1, 2, ... up to `devices`), and
// its handler answers every control request with an Ack and 64 bytes of 0x5A, at once.
struct Fixture {
    explicit Fixture(int devices) : bus(EmulatedBus::install()) {
        for (int i = 0; i < devices; ++i) {
            auto device =
                std::make_shared<UsbTest::TestUsbDevice>(UsbTest::Layout(0x1234, uint16_t(i + 1)));
            device->setHandler([](const UsbTest::SetupPacket&, std::span<const uint8_t>) {
                return UsbTest::ControlReply{UsbTest::ControlOutcome::Ack,
                                             std::vector<uint8_t>(64, 0x5A)};
            });
            bus->plug(device);
        }
        filter.AddVidPid(0x1234, 0xFFFF);
    }
    // Uninstalling here pairs with the install in the constructor, so each benchmark sets up its
    // own bus.
    ~Fixture() { EmulatedBus::uninstall(); }

    std::shared_ptr<EmulatedBus> bus;
    TbUsbVidPidList filter;
};

// Enumeration and opening happen once before the timed loop, so only VendorRequestIn is measured;
// the handler's 64-byte reply matches the 64-byte buffer.
void BM_VendorRequestIn64(benchmark::State& state) {
    Fixture f(1);
    UsbDeviceEnumerator enumerator;
    enumerator.Enumerate(f.filter);
    UsbDevice device;
    device.Open(enumerator, 0, false);
    uint8_t buffer[64];
    uint32_t transferred = 0;
    for (auto _ : state) {
        device.VendorRequestIn(1, 0, 0, 0, 500, buffer, sizeof buffer, &transferred);
        benchmark::DoNotOptimize(transferred);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VendorRequestIn64);

// No items-processed count is set here, so only the time per string read is reported.
void BM_StringDescriptorRead(benchmark::State& state) {
    Fixture f(1);
    UsbDeviceEnumerator enumerator;
    enumerator.Enumerate(f.filter);
    UsbDevice device;
    device.Open(enumerator, 0, false);
    char text[128];
    for (auto _ : state) {
        device.GetUsbStringDescriptorString(3, 0x0409, text, sizeof text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StringDescriptorRead);

// A refresh-style listing: enumerate, count, read every device's properties.
void BM_EnumerateCountAndReadProperties(benchmark::State& state) {
    // state.range(0) is the Arg value, so the bus carries 4 or 32 devices before timing starts.
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        // The enumerator is built inside the loop, so each iteration pays for a whole enumeration
        // as well as the property reads.
        UsbDeviceEnumerator enumerator;
        enumerator.Enumerate(f.filter);
        uint32_t count = 0;
        enumerator.GetDeviceCount(count);
        for (uint32_t i = 0; i < count; ++i) {
            benchmark::DoNotOptimize(enumerator.GetProperties(i));
        }
    }
}
BENCHMARK(BM_EnumerateCountAndReadProperties)->Arg(4)->Arg(32);

} // namespace
