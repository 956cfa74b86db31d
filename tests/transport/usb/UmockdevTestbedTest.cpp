// The emulated family devices on a umockdev testbed, seen through plain libudev and libusb
// calls: what any Linux program sees of them. Runs under umockdev-wrapper.

#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"

#include "transport/usb/SmallVexaCatalogues.h"

#include <gtest/gtest.h>

#include <libudev.h>
#include <libusb.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace ORV::Emulation {
namespace {

using namespace std::chrono_literals;

// Copies the shared test profile and overrides only the location. Several devices can then be
// plugged at once, since the tests expect bus and port path to follow from the location.
std::shared_ptr<EmulatedVexaDevice> secondGeneration(uint32_t location = 0x01200000) {
    auto p = Testing::secondGenerationProfile();
    p.locationId = location;
    return std::make_shared<EmulatedVexaDevice>(p);
}

std::shared_ptr<EmulatedVexaDevice> firstGeneration(AudioClass audio,
                                                    uint32_t location = 0x02130000) {
    auto p = Testing::firstGenerationProfile(audio);
    p.locationId = location;
    return std::make_shared<EmulatedVexaDevice>(p);
}

// Each test gets a fresh testbed. The libusb context is created only when a test first asks for
// it.
class UmockdevTestbedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UmockdevTestbed::preloadActive()) << "run under umockdev-wrapper";
        // options() is virtual, so a subclass can change testbed options before the testbed is
        // built.
        testbed_ = std::make_unique<UmockdevTestbed>(options());
    }
    void TearDown() override {
        // The libusb context is ended while the testbed still exists; the testbed is destroyed
        // only afterwards.
        if (ctx_) {
            libusb_exit(ctx_);
        }
        testbed_.reset();
    }
    virtual UmockdevTestbed::Options options() const { return {}; }

    // Creates the context on first use only, so tests that touch only udev never start libusb.
    libusb_context* usb() {
        if (!ctx_) {
            EXPECT_EQ(libusb_init(&ctx_), 0);
        }
        return ctx_;
    }

    // Opens the device with this vendor and product; null when there is none.
    libusb_device_handle* open(uint16_t vid, uint16_t pid) {
        // Opens the first device in the list whose descriptor matches. Freeing the list with unref
        // set is fine after opening, because an open handle holds its own reference to the device.
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb(), &list);
        libusb_device_handle* handle = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == vid && d.idProduct == pid) {
                EXPECT_EQ(libusb_open(list[i], &handle), 0);
                break;
            }
        }
        libusb_free_device_list(list, 1);
        return handle;
    }

    std::unique_ptr<UmockdevTestbed> testbed_;
    libusb_context* ctx_ = nullptr;
};

// Holds what udevList gathered for one device. SYSNAME is stored among the properties even though
// it comes from udev_device_get_sysname.
struct UdevDevice {
    std::map<std::string, std::string> attributes;
    std::map<std::string, std::string> properties;
};

// Lists usb-subsystem devices of one DEVTYPE and keeps those whose PRODUCT starts with the vendor
// prefix. For example, "35f1/" matches "35f1/201/147". Attributes and properties that udev lacks
// are left out of the maps.
std::vector<UdevDevice> udevList(const char* devtype, const char* vendor = nullptr) {
    udev* u = udev_new();
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_property(e, "DEVTYPE", devtype);
    udev_enumerate_scan_devices(e);
    std::vector<UdevDevice> out;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        UdevDevice dev;
        for (const char* a : {"idVendor", "idProduct", "serial", "busnum", "devnum", "devpath",
                              "speed", "bInterfaceNumber", "bInterfaceClass", "bInterfaceSubClass",
                              "bInterfaceProtocol", "product"}) {
            if (const char* v = udev_device_get_sysattr_value(d, a)) {
                dev.attributes[a] = v;
            }
        }
        for (const char* p : {"DRIVER", "PRODUCT", "DEVNAME", "INTERFACE"}) {
            if (const char* v = udev_device_get_property_value(d, p)) {
                dev.properties[p] = v;
            }
        }
        if (const char* parent = udev_device_get_sysname(d)) {
            dev.properties["SYSNAME"] = parent;
        }
        udev_device_unref(d);
        // operator[] creates an empty PRODUCT entry when the device has none. Such a device then
        // passes the filter only when no vendor prefix is given.
        const auto product = dev.properties["PRODUCT"];
        if (!vendor || product.rfind(vendor, 0) == 0) {
            out.push_back(std::move(dev));
        }
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return out;
}

// The expectations show how location maps to udev names. 0x01200000 gives bus 1 and devpath 2.
// 0x02130000 gives bus 2, devpath 1.3 and sysname 2-1.3. Speed is in Mbit/s, 480 for high and 12
// for full. PRODUCT is vendor, product and release in unpadded lowercase hex.
TEST_F(UmockdevTestbedTest, UdevListsDevicesWithTheirInterfaces) {
    testbed_->plug(secondGeneration(0x01200000));
    testbed_->plug(firstGeneration(AudioClass::Uac1, 0x02130000));

    auto second = udevList("usb_device", "35f1/");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].attributes["idProduct"], "0201");
    EXPECT_EQ(second[0].attributes["serial"], "SG0000000001");
    EXPECT_EQ(second[0].attributes["busnum"], "1");
    EXPECT_EQ(second[0].attributes["devpath"], "2");
    EXPECT_EQ(second[0].attributes["speed"], "480");
    EXPECT_EQ(second[0].properties["PRODUCT"], "35f1/201/147");

    auto first = udevList("usb_device", "35f2/");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].attributes["busnum"], "2");
    EXPECT_EQ(first[0].attributes["devpath"], "1.3");
    EXPECT_EQ(first[0].attributes["speed"], "12");
    EXPECT_EQ(first[0].properties["SYSNAME"], "2-1.3");

    // Every interface is listed; the kernel's audio driver holds the audio ones only.
    auto interfaces = udevList("usb_interface", "35f1/");
    // byNumber is keyed by the two-digit hex string udev gives, such as "00".
    ASSERT_EQ(interfaces.size(), size_t(VexaInterfaceLayout::kCount));
    std::map<std::string, UdevDevice> byNumber;
    for (auto& i : interfaces) {
        byNumber[i.attributes["bInterfaceNumber"]] = i;
    }
    EXPECT_EQ(byNumber["00"].properties["DRIVER"], "snd-usb-audio");
    // Protocol 0x20 is the UAC2 interface protocol, matching the UAC2 audio class of the
    // second-generation profile.
    EXPECT_EQ(byNumber["00"].attributes["bInterfaceProtocol"], "20");
    EXPECT_EQ(byNumber["03"].attributes["bInterfaceClass"], "ff");
    EXPECT_EQ(byNumber["03"].properties.count("DRIVER"), 0u);
    EXPECT_EQ(byNumber["04"].attributes["bInterfaceClass"], "fe");
    EXPECT_EQ(byNumber["04"].attributes["bInterfaceSubClass"], "01");
    // INTERFACE uses decimal class/subclass/protocol, so class fe and subclass 01 appear here as
    // 254/1/1.
    EXPECT_EQ(byNumber["04"].properties["INTERFACE"], "254/1/1");
}

TEST_F(UmockdevTestbedTest, UdevMonitorSeesArrivalAndRemoval) {
    udev* u = udev_new();
    udev_monitor* mon = udev_monitor_new_from_netlink(u, "udev");
    udev_monitor_filter_add_match_subsystem_devtype(mon, "usb", "usb_device");
    ASSERT_EQ(udev_monitor_enable_receiving(mon), 0);
    // Waits up to 5 s for one event. It returns the marker "timeout" or "nothing" instead of an
    // action, and an empty PRODUCT when the event carries none.
    auto next = [&]() -> std::pair<std::string, std::string> {
        pollfd p{udev_monitor_get_fd(mon), POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return {"timeout", ""};
        }
        udev_device* d = udev_monitor_receive_device(mon);
        if (!d) {
            return {"nothing", ""};
        }
        std::pair<std::string, std::string> r{udev_device_get_action(d),
                                              udev_device_get_property_value(d, "PRODUCT")
                                                  ? udev_device_get_property_value(d, "PRODUCT")
                                                  : ""};
        udev_device_unref(d);
        return r;
    };
    auto dev = secondGeneration(0x01300000);
    testbed_->plug(dev);
    // The root hub arrives first, then the device.
    auto event = next();
    // At most one earlier event, the root hub, is skipped before the device's own add event is
    // expected.
    if (event.second != "35f1/201/147") {
        event = next();
    }
    EXPECT_EQ(event, (std::pair<std::string, std::string>{"add", "35f1/201/147"}));
    ASSERT_TRUE(testbed_->unplug(*dev));
    EXPECT_EQ(next(), (std::pair<std::string, std::string>{"remove", "35f1/201/147"}));
    // A second unplug of the same device reports false, since it is no longer on the testbed.
    EXPECT_FALSE(testbed_->unplug(*dev));
    EXPECT_TRUE(udevList("usb_device", "35f1/").empty());
    udev_monitor_unref(mon);
    udev_unref(u);
}

TEST_F(UmockdevTestbedTest, LibusbReadsDescriptorsStringsAndLocation) {
    auto dev = firstGeneration(AudioClass::Uac2, 0x02130000);
    testbed_->plug(dev);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(usb(), &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == 0x35F2) {
            found = list[i];
            EXPECT_EQ(d.idProduct, 0x0501);
            // The release comes from firmwareVersion {3,2,1}, not from the profile's bcdDevice of
            // 0x0210.
            EXPECT_EQ(d.bcdDevice, 0x0321); // the installed firmware, 3.2.1
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(libusb_get_bus_number(found), 2);
    EXPECT_EQ(libusb_get_device_speed(found), LIBUSB_SPEED_FULL);
    std::array<uint8_t, 7> ports{};
    // Location 0x02130000 becomes the port path 1 then 3, the same path udev showed as 1.3.
    ASSERT_EQ(libusb_get_port_numbers(found, ports.data(), int(ports.size())), 2);
    EXPECT_EQ(ports[0], 1);
    EXPECT_EQ(ports[1], 3);

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(found, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, VexaInterfaceLayout::kCount);
    const auto& vendor = config->interface[VexaInterfaceLayout::kVendor].altsetting[0];
    EXPECT_EQ(vendor.bInterfaceClass, 0xFF);
    EXPECT_EQ(vendor.bInterfaceSubClass, 0xF1);
    EXPECT_EQ(config->interface[VexaInterfaceLayout::kPlayback].num_altsetting, 2);
    const auto& dfu = config->interface[VexaInterfaceLayout::kDfuRuntime].altsetting[0];
    // The 9 extra bytes are the DFU functional descriptor that follows the DFU runtime interface,
    // with descriptor type 0x21.
    ASSERT_EQ(dfu.extra_length, 9);
    EXPECT_EQ(dfu.extra[1], 0x21);
    libusb_free_config_descriptor(config);

    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(found, &h), 0);
    // The list is freed only after libusb_open; the handle keeps the device alive.
    libusb_free_device_list(list, 1);
    unsigned char text[256] = {};
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, text, sizeof text), 4);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "FG01");
    EXPECT_GT(libusb_get_string_descriptor_ascii(h, 2, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Test First");
    unsigned char langs[8] = {};
    // Four bytes means a 2-byte header plus exactly one LANGID.
    EXPECT_EQ(libusb_get_string_descriptor(h, 0, 0, langs, sizeof langs), 4);
    EXPECT_EQ(langs[2] | langs[3] << 8, 0x0409);
    unsigned char raw[64] = {};
    // A string index the device lacks stalls.
    EXPECT_EQ(libusb_get_string_descriptor(h, 9, 0x0409, raw, sizeof raw), LIBUSB_ERROR_PIPE);
    libusb_close(h);
}

// writable is the id of a message that is written and then read back, and size is its length.
// These match /routing (id 1, 6 bytes) and /config (id 0, 16 bytes) in the small catalogues.
struct FramingCase {
    const char* name;
    std::function<std::shared_ptr<EmulatedVexaDevice>()> make;
    MessageFraming framing;
    uint16_t vid, pid;
    uint8_t writable;
    uint16_t size;
};

TEST_F(UmockdevTestbedTest, ControlTransfersOfEveryFraming) {
    const FramingCase cases[] = {
        {"MK2", [] { return secondGeneration(0x01100000); }, MessageFraming::Mk2, 0x35F1, 0x0201, 1,
         6},
        {"UAC1", [] { return firstGeneration(AudioClass::Uac1, 0x01200000); },
         MessageFraming::LegacyUac1, 0x35F2, 0x0501, 0, 16},
        {"UAC2", [] { return firstGeneration(AudioClass::Uac2, 0x01300000); },
         MessageFraming::LegacyUac2, 0x35F2, 0x0501, 0, 16},
    };
    // Each case is unplugged at the end of its pass. This matters because the UAC1 and UAC2
    // devices share vendor and product id, so open() would otherwise find the earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = c.make();
        testbed_->plug(dev);
        libusb_device_handle* h = open(c.vid, c.pid);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(libusb_claim_interface(h, VexaInterfaceLayout::kVendor), 0);
        const uint8_t major = uint8_t(dev->profile().apiVersion.major);
        auto transfer = [&](MessageRequest r, uint8_t* data, uint16_t length) {
            SetupPacket s =
                encodeMessageRequest(c.framing, r, VexaInterfaceLayout::kVendor, length);
            return libusb_control_transfer(h, s.bmRequestType, s.bRequest, s.wValue, s.wIndex, data,
                                           s.wLength, 1000);
        };
        uint8_t version[2] = {};
        // Asking for the protocol version returns 2 bytes, and the first is the profile's API
        // major: 2 or 5 here.
        ASSERT_EQ(transfer({MessageRequest::Kind::ProtocolVersion, 0, std::nullopt}, version, 2),
                  2);
        EXPECT_EQ(version[0], major);
        std::vector<uint8_t> body(c.size);
        for (size_t i = 0; i < body.size(); ++i) {
            // The pattern 1, 4, 7, … gives every byte a distinct value, so a shifted or truncated
            // write shows in the comparison.
            body[i] = uint8_t(i * 3 + 1);
        }
        EXPECT_EQ(transfer({MessageRequest::Kind::Write, c.writable, major}, body.data(), c.size),
                  c.size);
        EXPECT_EQ(dev->messageImage(c.writable), body);
        std::vector<uint8_t> back(c.size);
        EXPECT_EQ(transfer({MessageRequest::Kind::Read, c.writable, major}, back.data(), c.size),
                  c.size);
        EXPECT_EQ(back, body);
        // A message the device lacks stalls.
        EXPECT_EQ(transfer({MessageRequest::Kind::Read, 0x77, major}, back.data(), c.size),
                  LIBUSB_ERROR_PIPE);
        libusb_release_interface(h, VexaInterfaceLayout::kVendor);
        libusb_close(h);
        testbed_->unplug(*dev);
    }
}

// With the kernel audio driver bound, the audio-control interface reports an active driver and
// refuses claims. The vendor interface stays free.
TEST_F(UmockdevTestbedTest, KernelAudioDriverKeepsTheAudioInterfaces) {
    auto dev = secondGeneration();
    testbed_->plug(dev);
    libusb_device_handle* h = open(0x35F1, 0x0201);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, VexaInterfaceLayout::kAudioControl), 1);
    EXPECT_EQ(libusb_kernel_driver_active(h, VexaInterfaceLayout::kVendor), 0);
    EXPECT_EQ(libusb_claim_interface(h, VexaInterfaceLayout::kAudioControl), LIBUSB_ERROR_BUSY);
    // The clock source sits on the audio-control interface: the kernel refuses the request
    // (EBUSY from the submission, which libusb reports as an I/O error).
    const uint16_t clock = uint16_t(dev->profile().clockSourceId << 8);
    uint8_t rate[4] = {};
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0100, clock, rate, 4, 1000),
              LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY);
    // Class requests to the DFU interface claim it implicitly; vendor requests need no claim.
    uint8_t status[6] = {0xFF};
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x03, 0, VexaInterfaceLayout::kDfuRuntime, status, 6,
                                      1000),
              6);
    // Byte 4 of a DFU GETSTATUS reply is bState.
    EXPECT_EQ(status[4], 0); // appIDLE
    uint8_t version[2] = {};
    EXPECT_EQ(
        libusb_control_transfer(h, 0xC1, 0x00, 0, VexaInterfaceLayout::kVendor, version, 2, 1000),
        2);
    libusb_close(h);
    EXPECT_EQ(testbed_->counters(*dev).kernelDriverDetaches, 0u);
    // No kernel driver was detached. The expectation of at least two refused claims comes from the
    // refusals above.
    EXPECT_GE(testbed_->counters(*dev).refusedClaims, 2u);
}

// The testbed is built without the kernel audio driver, so the audio interfaces can be claimed and
// the clock source reached.
class UmockdevWithoutAudioDriver : public UmockdevTestbedTest {
    UmockdevTestbed::Options options() const override {
        UmockdevTestbed::Options o;
        o.kernelAudioDriver = false;
        return o;
    }
};

TEST_F(UmockdevWithoutAudioDriver, SampleRateThroughTheClockSource) {
    auto dev = secondGeneration();
    testbed_->plug(dev);
    libusb_device_handle* h = open(0x35F1, 0x0201);
    ASSERT_NE(h, nullptr);
    const uint16_t clock = uint16_t(dev->profile().clockSourceId << 8);
    // 44100 is 0xAC44, sent low byte first. 0x21 with request 0x01 and selector 1 in the high byte
    // of wValue sets the current sampling frequency.
    uint8_t rate[4] = {0x44, 0xAC, 0, 0}; // 44100
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x01, 0x0100, clock, rate, 4, 1000), 4);
    EXPECT_EQ(dev->sampleRate(), 44100u);
    uint8_t back[4] = {};
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0100, clock, back, 4, 1000), 4);
    EXPECT_EQ(back[0] | back[1] << 8 | back[2] << 16, 44100);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, VexaInterfaceLayout::kPlayback, 1),
              LIBUSB_ERROR_NOT_FOUND); // not claimed
    ASSERT_EQ(libusb_claim_interface(h, VexaInterfaceLayout::kPlayback), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, VexaInterfaceLayout::kPlayback, 1), 0);
    // Playback has only alternates 0 and 1, as the descriptor test asserted with num_altsetting 2,
    // so alternate 2 is refused.
    EXPECT_NE(libusb_set_interface_alt_setting(h, VexaInterfaceLayout::kPlayback, 2), 0);
    libusb_close(h);
}

TEST_F(UmockdevTestbedTest, InjectedFaultsReachTheHost) {
    auto dev = secondGeneration();
    testbed_->plug(dev);
    libusb_device_handle* h = open(0x35F1, 0x0201);
    ASSERT_NE(h, nullptr);
    uint8_t buf[128] = {};
    // Reads 17 bytes, the size of /status, with wValue 6, the id of /status in the
    // second-generation catalogue.
    auto readStatus = [&](unsigned timeoutMs = 1000) {
        return libusb_control_transfer(h, 0xC1, 0x01, 0x0006, 0x0203, buf, 17, timeoutMs);
    };
    const RequestPattern status{0xC1, 0x01, 0x0006, std::nullopt};
    dev->faults().add({status, ControlFault::Kind::Stall});
    EXPECT_EQ(readStatus(), LIBUSB_ERROR_PIPE);
    // The stall hits one transfer only; the very next read returns the full 17 bytes.
    EXPECT_EQ(readStatus(), 17);
    dev->faults().add({status, ControlFault::Kind::ShortReply, 5});
    EXPECT_EQ(readStatus(), 5);
    dev->faults().add({status, ControlFault::Kind::Timeout});
    EXPECT_EQ(readStatus(50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(readStatus(), 17); // usable after the time-out
    // Odd string replies: a serial descriptor cut to 5 bytes.
    dev->faults().add({{0x80, 0x06, 0x0303, std::nullopt}, ControlFault::Kind::ShortReply, 5});
    EXPECT_EQ(libusb_get_string_descriptor(h, 3, 0x0409, buf, sizeof buf), 5);

    dev->faults().add({status, ControlFault::Kind::Disconnect});
    EXPECT_EQ(readStatus(), LIBUSB_ERROR_NO_DEVICE);
    // Once the disconnect settles, the device is gone from the testbed. The old handle keeps
    // failing with NO_DEVICE, and no new open finds it.
    testbed_->settle();
    EXPECT_FALSE(testbed_->find(*dev).has_value());
    EXPECT_EQ(readStatus(), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    EXPECT_EQ(open(0x35F1, 0x0201), nullptr);
}

// A device that left for a restart and never came back, or was to come back later, works
// at once when plugged in again by hand, in the mode it was restarting into; a return still
// due then changes nothing.
TEST_F(UmockdevTestbedTest, RestartedDevicePluggedInAgainByHandWorks) {
    // Both DFU behaviours are run, one that never returns and one whose return is due 1.5 s later,
    // each followed by a manual replug.
    for (const bool comesBack : {false, true}) {
        SCOPED_TRACE(comesBack ? "was to come back later" : "never came back");
        auto dev = secondGeneration();
        EmulatedDfuBehaviour b;
        b.comesBack = comesBack;
        b.replugDelay = 1500ms; // long enough to be seen away on a loaded machine
        dev->setDfuBehaviour(b);
        testbed_->plug(dev);
        libusb_device_handle* h = open(0x35F1, 0x0201);
        ASSERT_NE(h, nullptr);
        // The DFU_DETACH request carries 1000 in wValue as its detach timeout in milliseconds.
        EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x00, 1000, VexaInterfaceLayout::kDfuRuntime,
                                          nullptr, 0, 1000),
                  0); // DFU_DETACH
        libusb_close(h);
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Polls every 10 ms for at most 5 s for the device to leave after the detach.
        while (testbed_->find(*dev) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(testbed_->find(*dev).has_value()) << "the device did not leave";

        testbed_->plug(dev);
        testbed_->settle();
        // Exactly one device after the replug shows that a return still due did not add a second
        // copy.
        EXPECT_EQ(testbed_->devices().size(), 1u);
        // Product 0x0202 is the profile's dfuProductId, so this open succeeds only if the
        // replugged device came up in DFU mode. bState 2 is dfuIDLE.
        h = open(0x35F1, 0x0202);
        ASSERT_NE(h, nullptr) << "not back in DFU mode";
        std::array<uint8_t, 6> status{};
        EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x03, 0, 0, status.data(), 6, 1000), 6);
        EXPECT_EQ(status[4], 2); // dfuIDLE
        libusb_close(h);
        EXPECT_TRUE(testbed_->unplug(*dev));
    }
}

TEST_F(UmockdevTestbedTest, LibusbHotplugFollowsPlugAndUnplug) {
    ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    struct Seen {
        std::atomic<int> arrived{0}, left{0};
    } seen;
    libusb_hotplug_callback_handle cb = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  usb(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_NO_FLAGS, 0x35F1, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY,
                  [](libusb_context*, libusb_device*, libusb_hotplug_event ev, void* p) {
                      auto* s = static_cast<Seen*>(p);
                      (ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? s->arrived : s->left)++;
                      return 0;
                  },
                  &seen, &cb),
              0);
    // Runs libusb event handling in 50 ms slices until the counter is nonzero or 5 s pass, then
    // returns the count, so a missed event shows as 0.
    auto pumpUntil = [&](const std::atomic<int>& v) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (v.load() == 0 && std::chrono::steady_clock::now() < end) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(usb(), &tv, nullptr);
        }
        return v.load();
    };
    auto dev = secondGeneration();
    testbed_->plug(dev);
    EXPECT_EQ(pumpUntil(seen.arrived), 1);
    testbed_->unplug(*dev);
    EXPECT_EQ(pumpUntil(seen.left), 1);
    libusb_hotplug_deregister_callback(usb(), cb);
}

TEST_F(UmockdevTestbedTest, ProgramsInChildProcessesSeeTheDevices) {
    testbed_->plug(secondGeneration());
    // dfu-util runs as a child process under the same wrapper environment and must list the
    // emulated device in runtime mode along with its serial. Its output is kept for the failure
    // messages.
    FILE* p = popen("dfu-util -l 2>&1", "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        output += line;
    }
    EXPECT_EQ(pclose(p), 0) << output;
    EXPECT_NE(output.find("Found Runtime: [35f1:0201]"), std::string::npos) << output;
    EXPECT_NE(output.find("serial=\"SG0000000001\""), std::string::npos) << output;
}

} // namespace
} // namespace ORV::Emulation
