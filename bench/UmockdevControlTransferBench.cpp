// Cost of one control transfer to an emulated family device: handled in process, and
// through a umockdev testbed and libusb as the Linux path sees it (run under
// umockdev-wrapper; without the preload that case reports an error and is skipped).

#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <memory>

namespace {

using namespace ORV::Emulation;

std::shared_ptr<EmulatedVexaDevice> device() {
    auto profile = makeVexaProfile("VexaDelta2", std::nullopt, 0x01100000);
    return std::make_shared<EmulatedVexaDevice>(*profile);
}

// "/status" of VexaDelta2 2.3: message 6, 17 bytes, API major 2.
const SetupPacket kReadStatus{0xC1, 0x01, 0x0006, 0x0203, 17};

void BM_EmulatedDeviceMessageRead(benchmark::State& state) {
    auto dev = device();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dev->control(kReadStatus, {}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmulatedDeviceMessageRead);

void BM_UmockdevLibusbMessageRead(benchmark::State& state) {
    if (!UmockdevTestbed::preloadActive()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    UmockdevTestbed testbed;
    auto dev = device();
    testbed.plug(dev);
    libusb_context* ctx = nullptr;
    libusb_init(&ctx);
    libusb_device_handle* h =
        libusb_open_device_with_vid_pid(ctx, dev->profile().vendorId, dev->profile().productId);
    if (!h) {
        state.SkipWithError("cannot open the emulated device");
        libusb_exit(ctx);
        return;
    }
    uint8_t buffer[17];
    for (auto _ : state) {
        const int n = libusb_control_transfer(h, kReadStatus.bmRequestType, kReadStatus.bRequest,
                                              kReadStatus.wValue, kReadStatus.wIndex, buffer,
                                              kReadStatus.wLength, 1000);
        if (n != 17) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    libusb_close(h);
    libusb_exit(ctx);
}
BENCHMARK(BM_UmockdevLibusbMessageRead)->UseRealTime();

} // namespace
