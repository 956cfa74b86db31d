// The DFU engine against a device in DFU mode that answers with arbitrary bytes: its
// functional descriptor (attributes, transfer size) comes from the input, and so does every
// answer to DFU_GETSTATUS, DFU_GETSTATE and DFU_UPLOAD, and whether each OUT request is
// acknowledged, stalled or times out. Time runs on a manual clock, so that any
// bwPollTimeout costs nothing.
//
// Input: [attributes][transfer size LE16][image size LE16] then one chunk per request:
// OUT requests take one byte (its low two bits: ack, stall, time-out, ack), IN requests a
// length byte and that many answer bytes. When the input runs out, everything stalls.
#include "FuzzInput.h"
#include "firmware/dfu/DfuDevice.h"
#include "support/Clock.h"
#include "transport/usb/DfuInterfaceEnumerator.h"

#include <VexaAPI/EmulatedBus.h>

#include <mutex>

namespace {

using namespace ORV::Emulation;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVid = 0x1235;

class AnsweringDevice final : public EmulatedUsbDevice {
public:
    AnsweringDevice(uint8_t attributes, uint16_t transferSize, FuzzInput answers)
        : attributes_(attributes), transferSize_(transferSize), answers_(answers) {}

    Bytes deviceDescriptor() const override {
        return {18, 1, 0, 2, 0, 0, 0, 64, kVid & 0xFF, kVid >> 8, 0x11, 0, 0, 1, 1, 2, 3, 1};
    }
    Bytes configurationDescriptor() const override {
        return {9,
                2,
                27,
                0,
                1,
                1,
                0,
                0x80,
                50,
                9,
                4,
                0,
                0,
                0,
                0xFE,
                0x01,
                0x02,
                0,
                9,
                0x21,
                attributes_,
                0xFF,
                0x00,
                uint8_t(transferSize_),
                uint8_t(transferSize_ >> 8),
                0x10,
                0x01};
    }
    std::optional<std::u16string> stringDescriptor(uint8_t, uint16_t) const override {
        return u"FUZZ";
    }
    UsbSpeed speed() const override { return UsbSpeed::High; }
    uint32_t locationId() const override { return 0x01300000; }
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t>) override {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) {
            return {ControlOutcome::Stall, {}};
        }
        if (!setup.isIn()) {
            switch (answers_.byte() & 3) {
            case 1:
                return {ControlOutcome::Stall, {}};
            case 2:
                return {ControlOutcome::Timeout, {}};
            default:
                return {ControlOutcome::Ack, {}};
            }
        }
        return {ControlOutcome::Ack, answers_.sizedBytes()};
    }

private:
    uint8_t attributes_;
    uint16_t transferSize_;
    std::mutex mutex_;
    FuzzInput answers_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto clock = [] {
        auto manual = std::make_shared<ORV::Support::ManualClock>();
        ORV::Support::installProcessClock(manual);
        return manual;
    }();
    static const std::shared_ptr<EmulatedBus> bus = EmulatedBus::install();
    FuzzInput in(data, size);
    const uint8_t attributes = in.byte();
    const uint16_t transferSize = in.le16();
    const uint16_t imageSize = in.le16() % 8192;
    const auto id = bus->plug(std::make_shared<AnsweringDevice>(attributes, transferSize, in));
    {
        Pellix::TbUsbVidPidList filter;
        filter.AddVidPid(kVid, Pellix::TbUsbVidPid::kAnyProduct);
        Pellix::DfuInterfaceEnumerator enumerator;
        Pellix::DfuDevice dfu;
        if (enumerator.EnumerateDfuInterfaces(filter) == Pellix::TSTATUS_SUCCESS &&
            dfu.Open(enumerator, 0) == Pellix::TSTATUS_SUCCESS) {
            dfu.IsDfuMode();
            Pellix::DfuFunctionalDescriptor functional;
            dfu.QueryDfuFuncDesc(functional);
            Pellix::Dfu::StatusAnswer answer{};
            uint32_t pollMs = 0;
            dfu.DfuGetStatus(answer, &pollMs);
            uint8_t state = 0;
            dfu.DfuGetState(state);
            dfu.EnsureDfuIDLE();

            Bytes payload(imageSize);
            for (size_t i = 0; i < payload.size(); ++i) {
                payload[i] = uint8_t(i * 13);
            }
            Pellix::DfuImage image;
            image.LoadFromBuffer(payload);
            dfu.Reset(&image);
            dfu.ExecuteDownload(image, 0);
            uint32_t done = 0, total = 0;
            dfu.GetProgress(done, total);
            if (done > total) {
                __builtin_trap();
            }
            Pellix::DfuImage readBack;
            dfu.Reset(nullptr);
            dfu.ExecuteUpload(readBack, 0);
            dfu.ExecuteRevert();
            dfu.Close();
        }
    }
    bus->unplug(id);
    (void)clock;
    return 0;
}
