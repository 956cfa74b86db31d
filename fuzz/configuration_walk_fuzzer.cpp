// The native backend's walk over the configuration descriptor set of a device it opens
// (audio-control protocol, vendor interface, DFU interface and its functional descriptor,
// clock source), with the set as the device sent it. Input: [speed] then the set.
#include "FuzzInput.h"

#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>

namespace {

using namespace ORV::Emulation;
using Bytes = std::vector<uint8_t>;

// The IDs the device reports and the backend is told to enumerate.
constexpr uint16_t kVid = 0x1234, kPid = 0x0001;

// A device whose configuration descriptor set is the fuzz input; every control request stalls, so
// the backend's walk sees only descriptors.
class WalkedDevice final : public EmulatedUsbDevice {
public:
    WalkedDevice(Bytes configuration, UsbSpeed speed)
        : configuration_(std::move(configuration)), speed_(speed) {}
    // iManufacturer 1, iProduct 2 and iSerialNumber 3 at offsets 14 to 16; only string 3 exists,
    // every other index answers nothing.
    Bytes deviceDescriptor() const override {
        return {18,        1,           0,         2, 0, 0, 0, 64, kVid & 0xFF,
                kVid >> 8, kPid & 0xFF, kPid >> 8, 0, 1, 1, 2, 3,  1};
    }
    Bytes configurationDescriptor() const override { return configuration_; }
    std::optional<std::u16string> stringDescriptor(uint8_t index, uint16_t) const override {
        return index == 3 ? std::optional<std::u16string>(u"FUZZ-1") : std::nullopt;
    }
    UsbSpeed speed() const override { return speed_; }
    uint32_t locationId() const override { return 0x01200000; }
    ControlReply control(const SetupPacket&, std::span<const uint8_t>) override {
        return {ControlOutcome::Stall, {}};
    }

private:
    Bytes configuration_;
    UsbSpeed speed_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the bus is installed once per process and reused by every run.
    static const std::shared_ptr<EmulatedBus> bus = EmulatedBus::install();
    FuzzInput in(data, size);
    // The first byte picks one of four speeds; all remaining bytes become the configuration set.
    const auto speed = static_cast<UsbSpeed>(in.byte() % 4);
    const auto id = bus->plug(std::make_shared<WalkedDevice>(in.all(), speed));
    {
        ORV::OrvaneDevicePellixMacBackend backend;
        const ORV::OrvaneDeviceConf conf{{kVid, kPid}};
        // A backend exception on a malformed set is an expected outcome; any other exception
        // leaves the target and fails the run.
        try {
            for (const auto& found : backend.enumerate(conf)) {
                if (backend.open(found)) {
                    // The volatile sink keeps the accessors' results from being discarded.
                    volatile int sink = backend.vendorInterface() + backend.dfuInterface() +
                                        backend.clockSourceId() + backend.isUAC1() +
                                        backend.dfuFunctionalDescriptor().has_value();
                    (void)sink;
                    backend.close();
                }
            }
        } catch (const ORV::Exceptions::USBBackendException&) {
        }
    }
    // Each run unplugs its device, so the next one starts on an empty bus.
    bus->unplug(id);
    return 0;
}
