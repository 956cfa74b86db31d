// Device-supplied bytes through the USB layer: a device descriptor, a configuration
// descriptor set and a reply to string, language and control requests, parsed directly and
// served by an emulated device to the access layer. Nothing may read or write outside a
// buffer whatever the bytes say.
//
// Input: [device length][configuration length, 2 bytes LE][string buffer size] then the
// device descriptor, the configuration set and the reply, each cut to what is there.
#include "transport/usb/DfuInterfaceEnumerator.h"
#include "transport/usb/UsbDescriptors.h"
#include "transport/usb/UsbDevice.h"
#include "transport/usb/UsbDeviceEnumerator.h"
#include "transport/usb/UsbInterface.h"
#include "transport/usb/emulation/EmulatedRequestInterceptor.h"

#include <VexaAPI/EmulatedBus.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using namespace ORV::Emulation;
using Bytes = std::vector<uint8_t>;

// Serves the three fuzz buffers as a device would: the device descriptor and configuration set
// unchanged, and the reply as the answer to every control request and, through intercept, to
// string and language requests.
class FuzzDevice final : public EmulatedUsbDevice, public EmulatedRequestInterceptor {
public:
    FuzzDevice(Bytes device, Bytes configuration, Bytes reply)
        : device_(std::move(device)), configuration_(std::move(configuration)),
          reply_(std::move(reply)) {}
    Bytes deviceDescriptor() const override { return device_; }
    Bytes configurationDescriptor() const override { return configuration_; }
    std::optional<std::u16string> stringDescriptor(uint8_t, uint16_t) const override {
        // Each reply byte is widened to one UTF-16 unit, so a reply of n bytes gives a string of n
        // units whatever the bytes hold; for example, the reply {2, 3} gives the units 2 and 3.
        return std::u16string(reply_.begin(), reply_.end());
    }
    UsbSpeed speed() const override { return UsbSpeed::High; }
    uint32_t locationId() const override { return 0x01200000; }
    // Acks any setup packet and data stage with the same raw reply, so a vendor request of any
    // length gets back however many bytes the reply has.
    ControlReply control(const SetupPacket&, std::span<const uint8_t>) override {
        return {ControlOutcome::Ack, reply_};
    }
    std::optional<ControlReply> intercept(const SetupPacket& setup) override {
        // The high byte of wValue is the descriptor type of a GET_DESCRIPTOR request, and type 3
        // covers both strings and the language table (index 0). bRequest is not checked, so any
        // request with wValue 0x03xx is answered here; every other request gets nullopt.
        if ((setup.wValue >> 8) == 3) { // strings and languages: the raw reply
            return ControlReply{ControlOutcome::Ack, reply_};
        }
        return std::nullopt;
    }

private:
    Bytes device_, configuration_, reply_;
};

// Reads every byte of a buffer the layer handed out, so that a length that lies shows up.
uint32_t Touch(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += bytes[i];
    }
    return sum;
}

// Plugs the device into the emulated bus and drives it through enumeration, open, string, language
// and vendor requests, interface opens and the DFU enumerator. It then unplugs the device, so the
// next input starts on an empty bus.
void ThroughTheLayer(const Bytes& device, const Bytes& configuration, const Bytes& reply,
                     uint32_t outSize) {
    // Installed once per process and shared by every input; each call adds and removes only its
    // own device.
    static const std::shared_ptr<EmulatedBus> bus = EmulatedBus::install();
    const auto id = bus->plug(std::make_shared<FuzzDevice>(device, configuration, reply));
    auto fields = Pellix::UsbDescriptors::ParseDeviceDescriptor(device);
    Pellix::TbUsbVidPidList filter;
    // The vendor comes from the input's own device descriptor when it parses, and is 0 otherwise.
    filter.AddVidPid(fields ? fields->idVendor : 0, 0xFFFF);

    Pellix::UsbDeviceEnumerator devices;
    volatile uint32_t sink = 0;
    if (devices.Enumerate(filter) == Pellix::TSTATUS_SUCCESS) {
        Pellix::UsbDevice usb;
        if (usb.Open(devices, 0, false) == Pellix::TSTATUS_SUCCESS) {
            if (const uint8_t* current = usb.GetCurrentConfigurationDescriptor()) {
                // Takes wTotalLength (bytes 2 and 3, little-endian) from the configuration the
                // layer kept and reads that many bytes. For example, a header of 9, 2, 45, 0 reads
                // 45 bytes, so a stored copy shorter than its header claims is read past its end.
                sink = sink + Touch(current, size_t(current[2] | current[3] << 8));
            }
            // A zero size still gets a one-byte buffer, and the size passed is always the buffer's
            // own size.
            std::vector<char> text(outSize == 0 ? 1 : outSize);
            usb.GetUsbStringDescriptorString(1, 0x0409, text.data(), uint32_t(text.size()));
            uint16_t languages[8];
            uint32_t count = 0;
            usb.GetLanguageIdList(languages, 8, count);
            uint8_t buffer[64];
            uint32_t transferred = 0;
            // The requested length is outSize mod 64, so it never exceeds the 64-byte buffer while
            // the device's reply may be longer. For example, outSize 200 asks for 8 bytes.
            usb.VendorRequestIn(1, 0, 0, 0, 100, buffer, outSize % sizeof buffer, &transferred);
            // Walks interfaces by index until a 0 service comes back; each service is released
            // after its interface was opened.
            for (uint32_t i = 0;; ++i) {
                const uint32_t service = usb.GetUsbInterface(i);
                if (service == 0) {
                    break;
                }
                Pellix::UsbInterface interface;
                interface.Open(service, true);
                usb.Os()->Release(service);
            }
        }
    }
    // Runs after the UsbDevice has gone out of scope, with the same filter.
    Pellix::DfuInterfaceEnumerator dfu;
    if (dfu.EnumerateDfuInterfaces(filter) == Pellix::TSTATUS_SUCCESS) {
        uint32_t location = 0;
        dfu.GetUsbLocationId(0, location);
    }
    bus->unplug(id);
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    // Byte 0 is the device length, bytes 1 and 2 the configuration length (little-endian) and byte
    // 3 outSize. Each length is cut to what remains: a configuration length of 0x1234 with 10
    // bytes left takes those 10 and leaves the reply empty.
    size_t deviceLength = data[0];
    size_t configurationLength = size_t(data[1] | data[2] << 8);
    const uint32_t outSize = data[3];
    std::span<const uint8_t> rest(data + 4, size - 4);
    deviceLength = std::min(deviceLength, rest.size());
    Bytes device(rest.begin(), rest.begin() + std::ptrdiff_t(deviceLength));
    rest = rest.subspan(deviceLength);
    configurationLength = std::min(configurationLength, rest.size());
    Bytes configuration(rest.begin(), rest.begin() + std::ptrdiff_t(configurationLength));
    rest = rest.subspan(configurationLength);
    Bytes reply(rest.begin(), rest.end());

    namespace Desc = Pellix::UsbDescriptors;
    Desc::ParseDeviceDescriptor(device);
    // The device descriptor followed by the configuration set. Each configuration split out of it
    // is listed with true, and the normalised set is listed with false.
    Bytes blob = device;
    blob.insert(blob.end(), configuration.begin(), configuration.end());
    for (const auto& c : Desc::SplitDescriptorBlob(blob).configurations) {
        Desc::ListInterfaces(c, true);
    }
    if (auto normalised = Desc::NormaliseConfiguration(configuration)) {
        Desc::ListInterfaces(*normalised, false);
    }
    // One byte more than outSize, so the buffer is 1 to 256 bytes.
    std::vector<char> text(outSize + 1);
    Desc::NarrowStringDescriptor(reply, text.data(), text.size());
    uint16_t ids[4];
    Desc::LanguageIds(reply, ids, 4);

    // The same bytes then go through the emulated device and the access layer.
    ThroughTheLayer(device, configuration, reply, outSize);
    return 0;
}
