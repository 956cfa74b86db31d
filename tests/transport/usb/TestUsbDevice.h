/*
 * Provides a configurable emulated USB device for tests of the access layer. The constructor turns
 * a DeviceLayout into device and configuration descriptor bytes, which the getters then serve.
 * control() and intercept() log each request and pass it to a handler set by the test, falling
 * back to a small default. One mutex guards the mutable state, and each handler is copied out
 * before it is called so that it runs unlocked.
 */
#pragma once

#include "transport/usb/emulation/EmulatedRequestInterceptor.h"
#include "transport/usb/emulation/EmulatedUsbDevice.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A small emulated device for tests of the USB access layer: descriptors built from a
// layout, strings by index, a replaceable control handler, a replaceable answer to
// descriptor requests (for replies no well-formed device sends), and a record of the
// requests that reached it.
namespace UsbTest {

using namespace ORV::Emulation;

struct InterfaceLayout {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
};

// The defaults give one vendor-class interface, a serial string and US English as the only
// language. Setting serial to nullopt makes the device descriptor report string index 0 for the
// serial.
struct DeviceLayout {
    uint16_t vid = 0x1234;
    uint16_t pid = 0x0001;
    uint16_t bcdDevice = 0x0102;
    std::u16string manufacturer = u"Maker";
    std::u16string product = u"Gadget";
    std::optional<std::u16string> serial = u"SN-0001";
    std::vector<InterfaceLayout> interfaces = {{0, 0, 0xFF, 0xF0, 0}};
    uint8_t configurationValue = 1;
    UsbSpeed speed = UsbSpeed::High;
    uint32_t location = 0x01200000;
    std::vector<uint16_t> languages = {0x0409};
};

inline DeviceLayout Layout(uint16_t vid, uint16_t pid) {
    DeviceLayout layout;
    layout.vid = vid;
    layout.pid = pid;
    return layout;
}

// Builds a standard 18-byte USB 2.0 device descriptor with a 64-byte control endpoint and one
// configuration. Ids are stored low byte first, and string indices 1, 2 and 3 match the cases that
// stringDescriptor serves.
inline std::vector<uint8_t> BuildDeviceDescriptor(const DeviceLayout& s) {
    return {18,
            1,
            0x00,
            0x02,
            0,
            0,
            0,
            64,
            uint8_t(s.vid),
            uint8_t(s.vid >> 8),
            uint8_t(s.pid),
            uint8_t(s.pid >> 8),
            uint8_t(s.bcdDevice),
            uint8_t(s.bcdDevice >> 8),
            1,
            2,
            uint8_t(s.serial ? 3 : 0),
            1};
}

// The total length and the interface count in the header start at zero and are patched after all
// interface descriptors are appended. No interface declares endpoints.
inline std::vector<uint8_t> BuildConfiguration(const DeviceLayout& s) {
    std::vector<uint8_t> c = {9, 2, 0, 0, 0, s.configurationValue, 0, 0x80, 50};
    uint8_t count = 0;
    for (const auto& i : s.interfaces) {
        c.insert(c.end(),
                 {9, 4, i.number, i.alternate, 0, i.interfaceClass, i.subClass, i.protocol, 0});
        if (i.interfaceClass == 0xFE && i.subClass == 1) { // DFU functional descriptor
            c.insert(c.end(), {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04, 0x10, 0x01});
        }
        // Only alternate 0 counts toward the interface count, so layouts {0,0} and {0,1} give one
        // interface with two settings.
        if (i.alternate == 0) {
            ++count;
        }
    }
    // For example, the default layout gives 9 + 9 = 18 bytes and one interface. Adding a DFU
    // interface at alternate 0 appends 18 more bytes, for a total of 36 and a count of 2.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    c[4] = count;
    return c;
}

class TestUsbDevice : public EmulatedUsbDevice, public EmulatedRequestInterceptor {
public:
    using Handler = std::function<ControlReply(const SetupPacket&, std::span<const uint8_t>)>;
    using DescriptorHandler = std::function<std::optional<ControlReply>(const SetupPacket&)>;

    explicit TestUsbDevice(DeviceLayout layout = {})
        : layout_(std::move(layout)), device_(BuildDeviceDescriptor(layout_)),
          configuration_(BuildConfiguration(layout_)) {}

    std::vector<uint8_t> deviceDescriptor() const override {
        std::lock_guard lock(mutex_);
        return device_;
    }
    std::vector<uint8_t> configurationDescriptor() const override {
        std::lock_guard lock(mutex_);
        return configuration_;
    }
    std::optional<std::u16string> stringDescriptor(uint8_t index, uint16_t) const override {
        std::lock_guard lock(mutex_);
        // Indices 1 to 3 always come from the layout, so setString cannot replace them. Any other
        // index is looked up in extraStrings_, and an unknown one returns nullopt.
        switch (index) {
        case 1:
            return layout_.manufacturer;
        case 2:
            return layout_.product;
        case 3:
            return layout_.serial;
        default: {
            auto it = extraStrings_.find(index);
            return it == extraStrings_.end() ? std::nullopt : std::optional(it->second);
        }
        }
    }
    std::vector<uint16_t> languages() const override { return layout_.languages; }
    UsbSpeed speed() const override { return layout_.speed; }
    uint32_t locationId() const override { return layout_.location; }

    // The handler is copied under the lock and called after the lock is released. A handler may
    // therefore call requests() or setHandler() without locking the non-recursive mutex twice.
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t> out) override {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(setup);
            outData_.assign(out.begin(), out.end());
            handler = handler_;
        }
        if (handler) {
            return handler(setup, out);
        }
        // Bits 5 and 6 of bmRequestType hold the request type, and zero there means a standard
        // request. Without a handler, only SET_CONFIGURATION and SET_INTERFACE succeed, each with
        // an empty reply.
        const bool standard = (setup.bmRequestType & 0x60) == 0;
        if (standard && (setup.bRequest == 9 || setup.bRequest == 11)) {
            return {}; // SET_CONFIGURATION, SET_INTERFACE
        }
        return {ControlOutcome::Stall, {}};
    }

    // Descriptor requests go into the same log as control requests, so requests() shows both in
    // arrival order. With no descriptor handler set, the result is nullopt.
    std::optional<ControlReply> intercept(const SetupPacket& setup) override {
        DescriptorHandler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(setup);
            handler = descriptorHandler_;
        }
        return handler ? handler(setup) : std::nullopt;
    }

    // --- test controls ---
    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void setDescriptorHandler(DescriptorHandler handler) {
        std::lock_guard lock(mutex_);
        descriptorHandler_ = std::move(handler);
    }
    void setString(uint8_t index, std::u16string text) {
        std::lock_guard lock(mutex_);
        extraStrings_[index] = std::move(text);
    }
    void setSerial(std::u16string text) {
        std::lock_guard lock(mutex_);
        layout_.serial = std::move(text);
    }
    // Replaces the descriptors as read at the next plug.
    void setDeviceDescriptor(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        device_ = std::move(bytes);
    }
    void setConfigurationDescriptor(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        configuration_ = std::move(bytes);
    }
    std::vector<SetupPacket> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<uint8_t> lastOutData() const {
        std::lock_guard lock(mutex_);
        return outData_;
    }
    const DeviceLayout& layout() const { return layout_; }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    DeviceLayout layout_;
    std::vector<uint8_t> device_;
    std::vector<uint8_t> configuration_;
    std::map<uint8_t, std::u16string> extraStrings_;
    Handler handler_;
    DescriptorHandler descriptorHandler_;
    // Keeps every request since construction, whereas outData_ keeps only the payload of the most
    // recent control request.
    std::vector<SetupPacket> requests_;
    std::vector<uint8_t> outData_;
};

} // namespace UsbTest
