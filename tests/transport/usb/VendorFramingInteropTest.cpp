// The host's message strategies against the emulated devices' firmware side: both ends of
// every framing, written apart, must meet on the wire.

#include "transport/usb/emulation/EmulatedVexaDevice.h"

#include "transport/TestMessage.h"
#include "transport/usb/HostDescriptorView.h"
#include "transport/usb/SmallVexaCatalogues.h"

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace ORV::Emulation {
namespace {

// A vendor-protocol backend wired straight to an emulated device, with the request layout
// of the native backend: recipient interface, vendor interface in the low byte of wIndex.
class WiredBackend : public VendorUSBOrvaneDeviceBackend {
public:
    // Holds a reference, so the emulated device must outlive the backend.
    explicit WiredBackend(EmulatedVexaDevice& device) : device_(device) {}

    // Sends a device-to-host request to an interface: 0xC1 for vendor, 0xA1 for class. Any outcome
    // other than Ack becomes a USBBackendException, so a stall looks to the caller like a failed
    // transfer.
    int inCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length) const override {
        SetupPacket s{uint8_t(vendor ? 0xC1 : 0xA1), request, value, wIndex(index), length};
        ControlReply r = device_.control(s, {});
        if (r.outcome != ControlOutcome::Ack) {
            throw Exceptions::USBBackendException("PELLIX: IN CTRL failed.");
        }
        // A reply longer than the request is cut to length, and the returned count is the number
        // of bytes copied.
        const size_t n = std::min<size_t>(r.data.size(), length);
        std::copy_n(r.data.begin(), n, data);
        return int(n);
    }
    // The host-to-device counterpart, 0x41 for vendor or 0x21 for class. Once the device
    // acknowledges, it reports the whole length as written.
    int outCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index,
                       const uint8_t* data, uint16_t length) const override {
        SetupPacket s{uint8_t(vendor ? 0x41 : 0x21), request, value, wIndex(index), length};
        if (device_.control(s, std::span(data, length)).outcome != ControlOutcome::Ack) {
            throw Exceptions::USBBackendException("PELLIX: OUT CTRL failed.");
        }
        return length;
    }

    // The transfer, lifecycle and DFU calls below return fixed values; only the control requests
    // reach the device.
    int setSampleRate(unsigned int) override { return 0; }
    int getSampleRate(unsigned int&) override { return 0; }
    int setBufferSize(unsigned int) override { return 0; }
    int getBufferSize(unsigned int&) override { return 0; }
    int open(const OrvaneDeviceID&) override { return 1; }
    bool close() override { return true; }
    std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf&) override { return {}; }
    std::vector<OrvaneDeviceID> detect(const OrvaneDeviceConf&) override { return {}; }
    std::optional<OrvaneDeviceInfo> deviceInfo() override { return std::nullopt; }
    bool doFWDownload(const OrvaneDeviceID&, const OrvaneDeviceConf&, const std::vector<uint8_t>&,
                      std::atomic<int>&, const FWDownloadOptions&) override {
        return false;
    }
    bool inDFU() const override { return false; }
    bool dfuReset(bool, bool) override { return false; }

private:
    // Keeps the high byte of the caller's index and puts the vendor interface number in the low
    // byte, whatever the caller passed there.
    static uint16_t wIndex(uint16_t index) {
        return uint16_t((index & 0xFF00) | VexaInterfaceLayout::kVendor);
    }
    EmulatedVexaDevice& device_;
};

// Maps the framing chosen from the descriptors to the backend's protocol constant. A value outside
// the switch falls back to kProtocolNone.
uint32_t kindOf(MessageFraming f) {
    switch (f) {
    case MessageFraming::Mk2:
        return VendorUSBOrvaneDeviceBackend::kProtocolMK2;
    case MessageFraming::LegacyUac1:
        return VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC1;
    case MessageFraming::LegacyUac2:
        return VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC2;
    }
    return VendorUSBOrvaneDeviceBackend::kProtocolNone;
}

// writable and readOnly are message identifiers on the emulated device: one that takes writes, and
// one that only answers reads.
struct Case {
    const char* name;
    VexaDeviceProfile profile;
    uint32_t kind; // kProtocolNone: what the native backend would choose
    uint8_t writable;
    uint8_t readOnly;
};

TEST(VendorFramingInterop, HostStrategiesTalkToTheEmulatedFirmware) {
    const Case cases[] = {
        {"second generation, chosen", Testing::secondGenerationProfile(),
         VendorUSBOrvaneDeviceBackend::kProtocolNone, 1, 6},
        {"first generation UAC1, chosen", Testing::firstGenerationProfile(AudioClass::Uac1),
         VendorUSBOrvaneDeviceBackend::kProtocolNone, 0, 1},
        {"first generation UAC2, chosen", Testing::firstGenerationProfile(AudioClass::Uac2),
         VendorUSBOrvaneDeviceBackend::kProtocolNone, 0, 1},
        // The first-generation model classes force the Audio Class 1.0 framing.
        {"first generation UAC2, forced UAC1", Testing::firstGenerationProfile(AudioClass::Uac2),
         VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC1, 0, 1},
    };
    // Each case builds a fresh device, so nothing written in one case is seen by the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedVexaDevice device(c.profile);
        WiredBackend backend(device);
        uint32_t kind = c.kind;
        // With no forced protocol, choose as the host would: parse the emulated configuration
        // descriptor and take the framing it implies at the device's speed.
        if (kind == VendorUSBOrvaneDeviceBackend::kProtocolNone) {
            const auto view = Testing::HostDescriptorView::parse(device.configurationDescriptor());
            kind = kindOf(view.chosenFraming(device.speed()));
        }
        backend.selectProtocol(kind);

        OrvaneDeviceVersionPair version;
        // protoVersion must answer 2 and the profile's exact API version, whichever framing
        // carries it.
        EXPECT_EQ(backend.protoVersion(version), 2);
        EXPECT_EQ(version, c.profile.apiVersion);

        // The body is sized to the device's image of that message and filled with 0x30, 0x31 and
        // so on. The write-then-read round trip then shows any byte that was dropped or moved.
        const uint8_t major = uint8_t(c.profile.apiVersion.major);
        const size_t size = device.messageImage(c.writable).size();
        std::vector<uint8_t> body(size);
        for (size_t i = 0; i < size; ++i) {
            body[i] = uint8_t(0x30 + i);
        }
        ORV::Testing::TestMessage out(c.writable, major, body);
        EXPECT_EQ(backend.write(out), int(size));
        ORV::Testing::TestMessage in(c.writable, major, std::vector<uint8_t>(size));
        EXPECT_EQ(backend.read(in), int(size));
        EXPECT_EQ(in.body(), body);

        // A read-only message reads back its 4 bytes, but a write to it must be refused and
        // surface as the backend exception.
        ORV::Testing::TestMessage status(c.readOnly, major, std::vector<uint8_t>(4));
        EXPECT_EQ(backend.read(status), 4);
        EXPECT_THROW(backend.write(status), Exceptions::USBBackendException);
    }
}

} // namespace
} // namespace ORV::Emulation
