// The native backend over the emulated bus: the configuration walk, the framing choice, the
// identity rule of open, the wire form of every request and the failure texts.
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>

#include "core/ForwardingUsbOs.h"
#include "transport/TestMessage.h"
#include "transport/usb/TestUsbDevice.h"

#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/Exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using Bytes = std::vector<uint8_t>;

// Vendor and product IDs of every plugged device unless plug is given another pid; openDevice
// lists kVid with product 0xFFFF, which the enumerate test shows matches any product.
constexpr uint16_t kVid = 0x1234;
constexpr uint16_t kPid = 0x0042;

// Descriptor pieces of a configuration set.
Bytes iface(uint8_t number, uint8_t cls, uint8_t sub, uint8_t proto = 0) {
    // A standard 9-byte interface descriptor (type 4): interface number at byte 2, class, subclass
    // and protocol at bytes 5 to 7, no alternate setting and no endpoints.
    return {9, 4, number, 0, 0, cls, sub, proto, 0};
}
Bytes audioControl(uint8_t proto) {
    // Interface 0 of class 1, subclass 1; the walk reads its protocol byte, and the cases below
    // treat 0x00 and 0x10 as audio class 1 and 0x20 as not.
    return iface(0, 1, 1, proto);
}
Bytes vendor(uint8_t number, uint8_t sub) {
    // A class 0xFF interface; its subclass decides legacyVendorSubclass, which the cases set from
    // 0xF0 up.
    return iface(number, 0xFF, sub);
}
Bytes dfu(uint8_t number) {
    // Class 0xFE, subclass 1, protocol 1: the interface whose number the walk stores as
    // dfuInterface.
    return iface(number, 0xFE, 1, 1);
}
Bytes dfuFunctional() {
    // A 9-byte descriptor of type 0x21; when it follows the DFU interface the backend keeps it as
    // dfuFunctionalDescriptor.
    return {9, 0x21, 0x0B, 0xE8, 0x03, 0x00, 0x10, 0x10, 0x01};
}
Bytes clockSource(uint8_t id) {
    // An 8-byte class-specific descriptor whose fourth byte is the id the walk stores as
    // clockSourceId.
    return {8, 0x24, 0x0A, id, 0x01, 0x07, 0x00, 0x00};
}
// A descriptor of a type the walk does not know, to fill a set to a given size.
Bytes filler(uint8_t length) {
    // Byte 0 is the length the walk steps by and byte 1 a type it ignores; only these two bytes
    // are written, so a filler needs at least 2 bytes.
    Bytes d(length, 0);
    d[0] = length;
    d[1] = 0x30;
    return d;
}

Bytes configuration(std::initializer_list<Bytes> parts) {
    // A 9-byte configuration header (type 2) whose total-length bytes 2 and 3 stay zero until the
    // parts are appended.
    Bytes c = {9, 2, 0, 0, 0, 1, 0, 0x80, 50};
    for (const auto& p : parts) {
        c.insert(c.end(), p.begin(), p.end());
    }
    // Total length, low byte first: header, audio control and vendor interface make 27, stored as
    // 27 and 0.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

// A set of exactly `total` bytes: an audio-control interface, then fillers.
Bytes configurationOfSize(size_t total) {
    // Starts at 18 bytes, the header plus the audio-control interface.
    Bytes c = configuration({audioControl(0x20)});
    while (c.size() < total) {
        const size_t left = total - c.size();
        // Takes 255 while at least 2 bytes would remain, 200 when exactly 256 are left (255 would
        // strand one byte, too short for a descriptor), else the rest. For 1024: 18 plus three
        // fillers of 255 leaves 241 for the last one.
        const uint8_t length =
            static_cast<uint8_t>(left > 255 ? (left - 255 >= 2 ? 255 : 200) : left);
        const Bytes f = filler(length);
        c.insert(c.end(), f.begin(), f.end());
    }
    // configuration wrote the total for 18 bytes; it is rewritten for the grown set.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

class PellixBackendTest : public ::testing::Test {
protected:
    void SetUp() override { bus_ = EmulatedBus::install(); }
    void TearDown() override { EmulatedBus::uninstall(); }

    // Plugs a test device with the given configuration set, speed, serial (nullopt sends none) and
    // pid, and keeps its bus id in lastId_.
    std::shared_ptr<UsbTest::TestUsbDevice> plug(Bytes config, UsbSpeed speed = UsbSpeed::High,
                                                 std::optional<std::u16string> serial = u"SN-0001",
                                                 uint16_t pid = kPid) {
        UsbTest::DeviceLayout layout = UsbTest::Layout(kVid, pid);
        layout.serial = std::move(serial);
        layout.speed = speed;
        auto device = std::make_shared<UsbTest::TestUsbDevice>(layout);
        device->setConfigurationDescriptor(std::move(config));
        // The requests as they go on the wire: no kernel audio driver holds the audio
        // interfaces (the audio module not loaded), so the sample rate is the device's.
        EmulatedBus::PlugOptions options;
        options.audioDriver = false;
        lastId_ = bus_->plug(device, options);
        return device;
    }

    // Lists the test vendor and opens the device with that serial.
    void openDevice(OrvaneDevicePellixMacBackend& backend, const std::string& serial = "SN-0001",
                    uint16_t pid = kPid) {
        // open looks the device up in the latest listing, so listing must come first;
        // OpenFindsTheDeviceByTheIdentityRule shows open failing otherwise.
        backend.enumerate(OrvaneDeviceConf{{kVid, 0xFFFF}});
        backend.open(OrvaneDeviceID{kVid, pid, serial});
    }

    std::shared_ptr<EmulatedBus> bus_;
    EmulatedBus::DeviceId lastId_ = 0;
};

// The requests that reached the device other than standard ones (descriptors, configuration).
std::vector<SetupPacket> deviceRequests(const UsbTest::TestUsbDevice& device) {
    std::vector<SetupPacket> out;
    for (const auto& r : device.requests()) {
        // Bits 5 and 6 of bmRequestType hold the request type and zero is standard, so only class
        // (0x20) and vendor (0x40) requests are kept.
        if ((r.bmRequestType & 0x60) != 0) {
            out.push_back(r);
        }
    }
    return out;
}

// Each case plugs one layout, opens it, checks what the walk found and which framing was chosen,
// then closes and checks the defaults: vendor interface 0, DFU interface 4, clock source 5.
TEST_F(PellixBackendTest, ConfigurationWalkAndFramingChoice) {
    struct Case {
        const char* name;
        Bytes config;
        UsbSpeed speed;
        uint8_t vendorInterface;
        bool legacySubclass;
        uint8_t dfuInterface;
        uint8_t clockId;
        bool uac1;
        bool functional;
        uint32_t protocol;
    };
    const uint32_t MK2 = VendorUSBOrvaneDeviceBackend::kProtocolMK2;
    const uint32_t UAC1 = VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC1;
    const uint32_t UAC2 = VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC2;
    // By these cases: an audio-control protocol of 0x00 or 0x10 gives UAC1 ahead of every other
    // rule; otherwise a vendor subclass of 0xF0 or more, or full speed, gives UAC2; anything else,
    // super speed included, gives MK2. A zero bLength stops the walk, a DFU functional block of 6
    // bytes is not kept, one of 9 bytes is stepped over even with bLength 0, and a 6-byte vendor
    // interface is ignored.
    const std::vector<Case> cases = {
        {"second generation",
         configuration(
             {audioControl(0x20), clockSource(0x29), vendor(3, 0x00), dfu(4), dfuFunctional()}),
         UsbSpeed::High, 3, false, 4, 0x29, false, true, MK2},
        {"first generation audio class 1",
         configuration({audioControl(0x00), vendor(2, 0xF0), dfu(3), dfuFunctional()}),
         UsbSpeed::High, 2, true, 3, 5, true, true, UAC1},
        {"audio class 1 at full speed", configuration({audioControl(0x10), vendor(1, 0x00)}),
         UsbSpeed::Full, 1, false, 4, 5, true, false, UAC1},
        {"legacy vendor subclass at high speed",
         configuration({audioControl(0x20), vendor(3, 0xEF + 1)}), UsbSpeed::High, 3, true, 4, 5,
         false, false, UAC2},
        {"subclass just below legacy", configuration({audioControl(0x20), vendor(3, 0xEF)}),
         UsbSpeed::High, 3, false, 4, 5, false, false, MK2},
        {"full speed never speaks MK2", configuration({audioControl(0x20), vendor(3, 0x00)}),
         UsbSpeed::Full, 3, false, 4, 5, false, false, UAC2},
        {"no audio, vendor, DFU or clock descriptors", configuration({filler(6)}), UsbSpeed::Super,
         0, false, 4, 5, false, false, MK2},
        {"DFU boot layout", configuration({dfu(0), dfuFunctional()}), UsbSpeed::High, 0, false, 0,
         5, false, true, MK2},
        {"last clock source wins",
         configuration({audioControl(0x20), clockSource(0x10), clockSource(0x11)}), UsbSpeed::High,
         0, false, 4, 0x11, false, false, MK2},
        {"zero bLength ends the walk",
         configuration({audioControl(0x20), Bytes{0, 0x24, 0x0A, 0x77}, vendor(3, 0xF0)}),
         UsbSpeed::High, 0, false, 4, 5, false, false, MK2},
        {"DFU functional descriptor cut short",
         configuration({vendor(2, 0), dfu(3), Bytes{6, 0x21, 0x0B, 0, 0, 0}}), UsbSpeed::High, 2,
         false, 3, 5, false, false, MK2},
        {"walk goes on after the DFU functional descriptor",
         configuration({dfu(1), dfuFunctional(), vendor(5, 0xF1), clockSource(0x42)}),
         UsbSpeed::High, 5, true, 1, 0x42, false, true, UAC2},
        {"DFU functional block is skipped whatever its bLength",
         configuration({dfu(1), Bytes{0, 0x21, 0x0B, 0xE8, 0x03, 0x00, 0x10, 0x10, 0x01},
                        vendor(5, 0xF1), clockSource(0x42)}),
         UsbSpeed::High, 5, true, 1, 0x42, false, true, UAC2},
        {"vendor interface cut short",
         configuration({audioControl(0x20), Bytes{9, 4, 3, 0, 0, 0xFF}}), UsbSpeed::High, 0, false,
         4, 5, false, false, MK2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case plugs the same identity, so the bus is emptied at the end of each pass before
        // the next plug.
        plug(c.config, c.speed);
        OrvaneDevicePellixMacBackend backend;
        ASSERT_NO_THROW(openDevice(backend));
        EXPECT_EQ(backend.vendorInterface(), c.vendorInterface);
        EXPECT_EQ(backend.legacyVendorSubclass(), c.legacySubclass);
        EXPECT_EQ(backend.dfuInterface(), c.dfuInterface);
        EXPECT_EQ(backend.clockSourceId(), c.clockId);
        EXPECT_EQ(backend.isUAC1(), c.uac1);
        EXPECT_EQ(backend.dfuFunctionalDescriptor().has_value(), c.functional);
        // inDFU follows the DFU interface number: true exactly when it is 0, as in the boot
        // layout.
        EXPECT_EQ(backend.inDFU(), c.dfuInterface == 0);
        EXPECT_EQ(backend.protocolKind(), c.protocol);
        if (c.functional) {
            // The kept descriptor starts at its own header, so byte 1 is its type 0x21.
            EXPECT_EQ((*backend.dfuFunctionalDescriptor())[1], 0x21);
        }
        backend.close();
        // close() restores the defaults.
        EXPECT_EQ(backend.vendorInterface(), 0);
        EXPECT_EQ(backend.dfuInterface(), 4);
        EXPECT_EQ(backend.clockSourceId(), 5);
        EXPECT_FALSE(backend.isUAC1());
        EXPECT_FALSE(backend.dfuFunctionalDescriptor().has_value());
        bus_->unplugAll();
    }
}

// 1024 bytes is the largest configuration set accepted; at 1025 open must throw with this exact
// text.
TEST_F(PellixBackendTest, ConfigurationSizeLimit) {
    plug(configurationOfSize(1024));
    {
        OrvaneDevicePellixMacBackend backend;
        ASSERT_NO_THROW(openDevice(backend));
        EXPECT_TRUE(backend.isOpen());
    }
    bus_->unplugAll();

    plug(configurationOfSize(1025));
    OrvaneDevicePellixMacBackend backend;
    try {
        openDevice(backend);
        FAIL() << "a 1025-byte configuration was accepted";
    } catch (const Exceptions::USBBackendException& e) {
        EXPECT_STREQ(e.what(), "PELLIX: Config descriptor too big.");
    }
    // The device is not left half open.
    EXPECT_FALSE(backend.isOpen());
    // Every control transfer was a descriptor read: nothing else reached the device before the
    // refusal.
    EXPECT_EQ(bus_->counters().controlTransfers, bus_->counters().descriptorRequests);
}

// On a fresh backend the second layout here (protocol 0x00, full speed) would choose UAC1;
// reopening refreshes the layout facts, so isUAC1 turns true, but the MK2 framing from the first
// open stays.
TEST_F(PellixBackendTest, FramingIsKeptAcrossCloseAndReopen) {
    plug(configuration({audioControl(0x20), vendor(3, 0)}));
    OrvaneDevicePellixMacBackend backend;
    openDevice(backend);
    ASSERT_EQ(backend.protocolKind(), VendorUSBOrvaneDeviceBackend::kProtocolMK2);
    backend.close();

    // The same identity now shows a first-generation layout: the framing stays MK2.
    bus_->unplugAll();
    plug(configuration({audioControl(0x00), vendor(3, 0xF0)}), UsbSpeed::Full);
    openDevice(backend);
    EXPECT_EQ(backend.protocolKind(), VendorUSBOrvaneDeviceBackend::kProtocolMK2);
    EXPECT_TRUE(backend.isUAC1());

    // A framing preset by a device model is left alone.
    OrvaneDevicePellixMacBackend preset;
    // Selected before the first open, so the walk, which would give UAC1 for the plugged layout,
    // leaves it unchanged.
    preset.selectProtocol(VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC2);
    openDevice(preset);
    EXPECT_EQ(preset.protocolKind(), VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC2);
}

TEST_F(PellixBackendTest, EnumerateListsAcceptedDevicesWithTheirSerials) {
    plug(configuration({vendor(0, 0)}), UsbSpeed::High, u"AAA-1", 0x0001);
    plug(configuration({vendor(0, 0)}), UsbSpeed::High, u"BBB-2", 0x0002);
    // Kept so its descriptor handler can be set after plugging.
    auto broken = plug(configuration({vendor(0, 0)}), UsbSpeed::High, u"CCC-3", 0x0003);
    // A device without a serial-number string is not listed; an empty one is.
    plug(configuration({vendor(0, 0)}), UsbSpeed::High, std::nullopt, 0x0004);
    plug(configuration({vendor(0, 0)}), UsbSpeed::High, u"", 0x0005);
    // The third device stalls its serial string once the bus has read it at plug time.
    broken->setDescriptorHandler([](const SetupPacket& s) -> std::optional<ControlReply> {
        // bRequest 6 is the standard GET_DESCRIPTOR and wValue 0x0303 asks for string index 3;
        // every other request is left to the device by returning nullopt.
        if (s.bRequest == 6 && s.wValue == 0x0303) {
            return ControlReply{ControlOutcome::Stall, {}};
        }
        return std::nullopt;
    });

    OrvaneDevicePellixMacBackend backend;
    // Listed in the order plugged: the stalled serial and the missing one drop out, while the
    // empty serial still counts, giving pids 1, 2 and 5.
    EXPECT_THAT(backend.enumerate(OrvaneDeviceConf{{kVid, 0xFFFF}}),
                ::testing::ElementsAre(OrvaneDeviceID{kVid, 1, "AAA-1"},
                                       OrvaneDeviceID{kVid, 2, "BBB-2"},
                                       OrvaneDeviceID{kVid, 5, ""}));
    // A conf holds vid and pid pairs; pid 2 picks one device and the 0x9999 pair matches nothing
    // plugged.
    const auto second = backend.enumerate(OrvaneDeviceConf{{kVid, 0x0002}, {0x9999, 0x0001}});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].serialNumber, "BBB-2");
    // An empty conf lists nothing.
    EXPECT_TRUE(backend.enumerate(OrvaneDeviceConf{}).empty());
    // Every probe was closed again.
    EXPECT_FALSE(backend.isOpen());
}

TEST_F(PellixBackendTest, OpenFindsTheDeviceByTheIdentityRule) {
    plug(configuration({vendor(1, 0)}), UsbSpeed::High, u"ABCD-0001", 0x0010);
    plug(configuration({vendor(2, 0)}), UsbSpeed::High, u"ABCD-0002", 0x0010);

    OrvaneDevicePellixMacBackend backend;
    // Before any listing that covers it, no device is found.
    backend.enumerate(OrvaneDeviceConf{{0x9999, 0xFFFF}});
    try {
        backend.open(OrvaneDeviceID{kVid, 0x0010, "ABCD-0002"});
        FAIL() << "opened a device the latest listing does not hold";
    } catch (const Exceptions::USBBackendException& e) {
        EXPECT_STREQ(e.what(), "PELLIX: Failed to open the device.");
    }

    backend.enumerate(OrvaneDeviceConf{{kVid, 0x0010}});
    // A lower-case prefix of the serial names the device.
    EXPECT_EQ(backend.open(OrvaneDeviceID{kVid, 0x0010, "abcd-0002"}), 1);
    EXPECT_EQ(backend.vendorInterface(), 2);
    auto info = backend.deviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialNumber, "ABCD-0002");

    // A pid the listing does not hold fails, and after the failed open the backend is no longer
    // open.
    EXPECT_THROW(backend.open(OrvaneDeviceID{kVid, 0x0011, "ABCD-0002"}),
                 Exceptions::USBBackendException);
    EXPECT_FALSE(backend.isOpen());
}

TEST_F(PellixBackendTest, DeviceInformation) {
    UsbTest::DeviceLayout layout = UsbTest::Layout(kVid, kPid);
    // 0x1203 in BCD reads as release 12.0.3: the high byte gives 12, then one digit for each of
    // the next two places.
    layout.bcdDevice = 0x1203;
    layout.product = u"Vexa Test";
    auto device = std::make_shared<UsbTest::TestUsbDevice>(layout);
    device->setConfigurationDescriptor(configuration({vendor(3, 0)}));
    bus_->plug(device);

    OrvaneDevicePellixMacBackend backend;
    EXPECT_FALSE(backend.deviceInfo().has_value()); // not open
    openDevice(backend);
    const auto info = backend.deviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vid, kVid);
    EXPECT_EQ(info->pid, kPid);
    EXPECT_EQ(info->product, "Vexa Test");
    EXPECT_EQ(info->serialNumber, "SN-0001");
    // This layout sets no manufacturer and the field comes back empty.
    EXPECT_TRUE(info->manufacturer.empty());
    EXPECT_EQ(info->releaseNumber, (OrvaneDeviceVersionTriple{12, 0, 3}));
    // Firmware and API versions stay default-constructed.
    EXPECT_EQ(info->fwVersion, (OrvaneDeviceVersionTriple{}));
    EXPECT_EQ(info->apiVersion, (OrvaneDeviceVersionPair{}));
    EXPECT_FALSE(info->inDFU);

    // A product string that cannot be read makes the whole information unavailable.
    device->setDescriptorHandler([](const SetupPacket& s) -> std::optional<ControlReply> {
        if (s.bRequest == 6 && s.wValue == 0x0302) {
            return ControlReply{ControlOutcome::Stall, {}};
        }
        return std::nullopt;
    });
    EXPECT_FALSE(backend.deviceInfo().has_value());
}

TEST_F(PellixBackendTest, ControlRequestsOnTheWire) {
    // Clock source 0x29 and vendor interface 3 are what show up in the wIndex column of the table
    // below.
    auto device = plug(configuration({audioControl(0x20), clockSource(0x29), vendor(3, 0)}));
    std::vector<uint8_t> reply;
    // IN requests are acked with whatever reply holds at that moment; OUT requests get a
    // default-constructed reply.
    device->setHandler([&reply](const SetupPacket& s, std::span<const uint8_t>) {
        if (s.isIn()) {
            return ControlReply{ControlOutcome::Ack, reply};
        }
        return ControlReply{};
    });
    OrvaneDevicePellixMacBackend backend;
    openDevice(backend);

    // A message read in the MK2 framing goes to the vendor interface.
    reply.assign(16, 0xAB);
    // Message id 0x2A goes to wValue and the second argument 2 to the high byte of wIndex, as the
    // first two table rows show.
    Testing::TestMessage message(0x2A, 2, Bytes(16, 0));
    EXPECT_EQ(backend.read(message), 16);
    EXPECT_EQ(message.body(), Bytes(16, 0xAB));
    Testing::TestMessage out(0x2A, 2, Bytes{1, 2, 3});
    EXPECT_EQ(backend.write(out), 3);
    EXPECT_EQ(device->lastOutData(), (Bytes{1, 2, 3}));

    // The primitives keep the caller's high byte of wIndex and put the interface below it.
    uint8_t buffer[4] = {};
    reply = {9, 8};
    // wIndex 0x33FF goes out as 0x3303: high byte kept, low byte replaced by vendor interface 3;
    // the reply has 2 bytes, so 2 is returned though 4 were asked for.
    EXPECT_EQ(backend.inCtrlRequest(false, 0x85, 0x000A, 0x33FF, buffer, 4), 2);
    // Here the last argument 7 takes the low byte in place of the vendor interface: 0x1200 goes
    // out as 0x1207.
    EXPECT_EQ(backend.outCtrlRequest(true, 0x05, 0x0010, 0x1200, buffer, 2, 7), 2);

    // Sample rate: the clock source's frequency control on the audio-control interface.
    EXPECT_EQ(backend.setSampleRate(96000), 4);
    EXPECT_EQ(device->lastOutData(), (Bytes{0x00, 0x77, 0x01, 0x00}));
    // 0x0000AC44 is 44100.
    reply = {0x44, 0xAC, 0x00, 0x00};
    unsigned int rate = 0;
    EXPECT_EQ(backend.getSampleRate(rate), 4);
    EXPECT_EQ(rate, 44100u);
    // A short answer sets only the bytes that came.
    reply = {0x80, 0xBB};
    // Starting from all ones shows the upper bytes end at zero: 80 BB alone yields 0xBB80, that is
    // 48000, with 2 returned.
    rate = 0xFFFFFFFF;
    EXPECT_EQ(backend.getSampleRate(rate), 2);
    EXPECT_EQ(rate, 0xBB80u);

    // Buffer size: nothing is sent.
    const size_t before = deviceRequests(*device).size();
    unsigned int size = 7;
    EXPECT_EQ(backend.setBufferSize(256), 0);
    EXPECT_EQ(backend.getBufferSize(size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(deviceRequests(*device).size(), before);

    struct Expected {
        uint8_t bmRequestType, bRequest;
        uint16_t wValue, wIndex, wLength;
    };
    // 0xC1 and 0x41 are vendor IN and OUT to an interface, 0xA1 and 0x21 class IN and OUT; the
    // last two rows are the two getSampleRate reads.
    const std::vector<Expected> expected = {
        {0xC1, 0x01, 0x002A, 0x0203, 16}, {0x41, 0x01, 0x002A, 0x0203, 3},
        {0xA1, 0x85, 0x000A, 0x3303, 4},  {0x41, 0x05, 0x0010, 0x1207, 2},
        {0x21, 0x01, 0x0100, 0x2900, 4},  {0xA1, 0x01, 0x0100, 0x2900, 4},
        {0xA1, 0x01, 0x0100, 0x2900, 4},
    };
    const auto requests = deviceRequests(*device);
    // Exactly seven: standard requests from open are filtered out and the buffer-size calls add
    // none.
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].bmRequestType, expected[i].bmRequestType);
        EXPECT_EQ(requests[i].bRequest, expected[i].bRequest);
        EXPECT_EQ(requests[i].wValue, expected[i].wValue);
        EXPECT_EQ(requests[i].wIndex, expected[i].wIndex);
        EXPECT_EQ(requests[i].wLength, expected[i].wLength);
    }
}

TEST_F(PellixBackendTest, FailureTexts) {
    // A closed backend: state queries and DFU reset throw Not opened, while the control primitives
    // fail with their transfer texts.
    OrvaneDevicePellixMacBackend closed;
    // Passes only if call throws a USBBackendException with exactly this text; no exception or
    // another text is a failure, and any other exception type propagates out of the test.
    auto expectText = [](auto&& call, const char* text) {
        try {
            call();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const Exceptions::USBBackendException& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    uint8_t buffer[2] = {};
    unsigned int rate = 0;
    expectText([&] { (void)closed.inDFU(); }, "PELLIX: Not opened");
    expectText([&] { closed.dfuReset(true, false); }, "PELLIX: Not opened");
    expectText([&] { closed.inCtrlRequest(true, 1, 0, 0, buffer, 2); }, "PELLIX: IN CTRL failed.");
    expectText([&] { closed.outCtrlRequest(true, 1, 0, 0, buffer, 2); },
               "PELLIX: OUT CTRL failed.");

    auto device = plug(configuration({audioControl(0x20), vendor(3, 0), dfu(4)}));
    OrvaneDevicePellixMacBackend backend;
    openDevice(backend);
    // The default handler stalls every class and vendor request.
    expectText([&] { backend.getSampleRate(rate); }, "PELLIX: IN CTRL failed.");
    expectText([&] { backend.setSampleRate(48000); }, "PELLIX: OUT CTRL failed.");
    expectText([&] { backend.dfuReset(true, true); }, "PELLIX: Sending reset into dfu failed.");
    std::atomic<int> progress{0};
    // No external DFU library here: the download fails before anything is sent, and the
    // fallback hint reaches the caller as a plain backend failure.
    try {
        backend.doFWDownload({}, {}, {}, progress, {});
        ADD_FAILURE() << "download went through";
    } catch (const Exceptions::TryFallback&) {
        ADD_FAILURE() << "TryFallback left the backend";
    } catch (const Exceptions::USBBackendException& e) {
        EXPECT_STREQ(e.what(), "QDDFU dll not loaded");
    }

    // Enumeration on a registry that cannot be read.
    auto failing = std::make_shared<Testing::ForwardingUsbOs>(Pellix::ActiveUsbOs());
    failing->failListings(true);
    Pellix::InstallUsbOs(failing);
    expectText(
        [&] {
            backend.enumerate(OrvaneDeviceConf{{kVid, 0xFFFF}});
        },
        "PELLIX: Enumeration failed.");
}

TEST_F(PellixBackendTest, DfuReset) {
    // Each case opens either the normal layout (DFU on interface 4) or the boot layout (DFU on
    // interface 0), with a handler that acks every request.
    struct Case {
        bool toDfu;
        bool vendorReboot;
        bool dfuLayout;
        bool sent;
        uint8_t request;
    };
    // By the rows: a reset into DFU is sent only from the normal layout and one out of DFU only
    // from the boot layout; vendorReboot picks request 0xF2 going in and 0xF3 coming out, else
    // 0x00. The other two combinations send nothing and return false.
    const std::vector<Case> cases = {
        {true, false, false, true, 0x00}, {true, true, false, true, 0xF2},
        {false, true, true, true, 0xF3},  {false, false, true, true, 0x00},
        {true, true, true, false, 0},     {false, false, false, false, 0},
    };
    for (const Case& c : cases) {
        // The three flags print as 0 or 1, so a failing case is traced as, for example, 110.
        SCOPED_TRACE(::testing::Message() << c.toDfu << c.vendorReboot << c.dfuLayout);
        auto device =
            plug(c.dfuLayout
                     ? configuration({dfu(0), dfuFunctional()})
                     : configuration({audioControl(0x20), vendor(3, 0), dfu(4), dfuFunctional()}));
        device->setHandler(
            [](const SetupPacket&, std::span<const uint8_t>) { return ControlReply{}; });
        OrvaneDevicePellixMacBackend backend;
        openDevice(backend);
        EXPECT_EQ(backend.dfuReset(c.toDfu, c.vendorReboot), c.sent);
        const auto requests = deviceRequests(*device);
        if (c.sent) {
            ASSERT_EQ(requests.size(), 1u);
            // 0x21 is a class OUT request to an interface, and wLength 0 means no data stage.
            EXPECT_EQ(requests[0].bmRequestType, 0x21);
            EXPECT_EQ(requests[0].bRequest, c.request);
            EXPECT_EQ(requests[0].wValue, 0);
            EXPECT_EQ(requests[0].wIndex, c.dfuLayout ? 0 : 4);
            EXPECT_EQ(requests[0].wLength, 0);
            // A sent reset leaves the backend closed; when nothing is sent it stays open.
            EXPECT_FALSE(backend.isOpen());
        } else {
            EXPECT_TRUE(requests.empty());
            EXPECT_TRUE(backend.isOpen());
        }
        bus_->unplugAll();
    }
}

} // namespace
