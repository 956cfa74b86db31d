// The emulated devices' request handling: a device of one model and API version takes a
// run of arbitrary control requests (message reads and writes in its framing, sample-rate,
// DFU class and restart requests, anything else) as a host or a misbehaving tool could send
// them.
//
// Input: [model][version] then requests, each [bmRequestType][bRequest][wValue LE16]
// [wIndex LE16][wLength LE16] followed, for an OUT request, by min(wLength, 512) data bytes.
#include "FuzzInput.h"
#include "support/Clock.h"

#include <VexaAPI/EmulatedVexaDevices.h>

#include <stdexcept>

namespace {

using namespace ORV::Emulation;

const std::vector<std::string>& Models() {
    static const auto models = emulatedVexaModels();
    return models;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto clock = [] {
        auto manual = std::make_shared<ORV::Support::ManualClock>();
        ORV::Support::installProcessClock(manual);
        return manual;
    }();
    FuzzInput in(data, size);
    const auto& model = Models()[in.byte() % Models().size()];
    const auto versions = emulatedVexaVersions(model);
    const auto version = versions[in.byte() % versions.size()];
    const auto mode = in.byte() % 2 ? EmulatedDeviceMode::Dfu : EmulatedDeviceMode::Application;
    std::shared_ptr<EmulatedUsbDevice> device;
    try {
        device = makeEmulatedVexaDevice(model, version, 0x01200000, mode);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    device->deviceDescriptor();
    device->configurationDescriptor();
    for (int requests = 0; requests < 64 && !in.empty(); ++requests) {
        SetupPacket setup;
        setup.bmRequestType = in.byte();
        setup.bRequest = in.byte();
        setup.wValue = in.le16();
        setup.wIndex = in.le16();
        setup.wLength = in.le16();
        std::vector<uint8_t> out;
        if (!setup.isIn()) {
            out = in.bytes(std::min<size_t>(setup.wLength, 512));
            out.resize(setup.wLength); // the data stage is always wLength bytes
        }
        const auto reply = device->control(setup, out);
        if (setup.isIn() && reply.outcome == ControlOutcome::Ack && reply.data.size() > 1u << 20) {
            __builtin_trap(); // an answer no host could have asked for
        }
        clock->advance(std::chrono::milliseconds(in.byte()));
    }
    return 0;
}
