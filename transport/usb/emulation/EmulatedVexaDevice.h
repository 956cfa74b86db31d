#pragma once

#include "transport/usb/emulation/ControlFaultPlan.h"
#include "transport/usb/emulation/DeviceMessageMemory.h"
#include "transport/usb/emulation/EmulatedRequestInterceptor.h"
#include "transport/usb/emulation/EmulatedUsbDevice.h"
#include "transport/usb/emulation/VexaDeviceProfile.h"
#include "transport/usb/emulation/VexaUsbDescriptors.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace ORV::Emulation {

// An emulated device of the family: the descriptors and strings of its model, the message
// protocol in its generation's framing over a device memory laid out by its catalogue, the
// clock source's sampling-frequency control, the DFU run-time interface, and armable faults.
//
// Requests are routed as the firmware does: injected faults first, then standard requests,
// then by the interface in the low byte of wIndex (audio control: clock source; vendor
// interface: messages; DFU interface: DFU run-time requests). Everything else stalls.
//
// Thread-safe: adapters call from their own threads while tests inspect and arm faults.
class EmulatedVexaDevice : public EmulatedUsbDevice, public EmulatedRequestInterceptor {
public:
    // Called when the firmware is told to restart into `target` (DFU_DETACH or the vendor
    // restart requests). It runs on the adapter's thread inside a request: schedule the
    // re-enumeration, do not block.
    using RestartHandler = std::function<void(DeviceMode target)>;

    struct Counters {
        unsigned requests = 0;
        unsigned stalls = 0;
        unsigned versionReads = 0;
        unsigned messageReads = 0;
        unsigned messageWrites = 0;
        unsigned wrongApiMajor = 0;
        unsigned sampleRateSets = 0;
        unsigned restartRequests = 0;
    };

    explicit EmulatedVexaDevice(VexaDeviceProfile profile);

    // EmulatedUsbDevice
    std::vector<uint8_t> deviceDescriptor() const override;
    std::vector<uint8_t> configurationDescriptor() const override;
    std::optional<std::u16string> stringDescriptor(uint8_t index,
                                                   uint16_t languageId) const override;
    UsbSpeed speed() const override;
    uint32_t locationId() const override;
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t> out) override;

    // EmulatedRequestInterceptor: armed faults also strike descriptor and string reads.
    std::optional<ControlReply> intercept(const SetupPacket& setup) override;

    const VexaDeviceProfile& profile() const { return profile_; }
    DeviceMode mode() const;
    std::vector<MessageFraming> framings() const { return framings_; }

    ControlFaultPlan& faults() { return faults_; }
    void setRestartHandler(RestartHandler handler);

    // Inspection and device-side changes for tests and tools.
    std::vector<uint8_t> messageImage(uint8_t messageId) const;
    std::optional<uint32_t> fieldUnsigned(std::string_view fullKey) const;
    bool setFieldUnsigned(std::string_view fullKey, uint32_t value);
    bool setFieldText(std::string_view fullKey, std::string_view text);
    uint32_t sampleRate() const;
    Counters counters() const;
    // The most recent requests handed to control() or intercept(), oldest first.
    std::vector<SetupPacket> recentRequests() const;

private:
    ControlReply handle(const SetupPacket& setup, std::span<const uint8_t> out);
    ControlReply standardRequest(const SetupPacket& setup);
    std::optional<ControlReply> descriptorReply(const SetupPacket& setup) const;
    ControlReply audioControlRequest(const SetupPacket& setup, std::span<const uint8_t> out);
    ControlReply dfuRuntimeRequest(const SetupPacket& setup);
    std::optional<ControlReply> messageRequest(const SetupPacket& setup,
                                               std::span<const uint8_t> out);
    ControlReply stall();
    void remember(const SetupPacket& setup);
    void fillVersion();

    const VexaDeviceProfile profile_;
    const std::vector<MessageFraming> framings_;
    ControlFaultPlan faults_;

    mutable std::mutex mutex_;
    DeviceMode mode_ = DeviceMode::Application;
    VexaDescriptorSet descriptors_;
    DeviceMessageMemory memory_;
    uint8_t configuration_ = 1;
    std::vector<uint8_t> alternates_;
    uint32_t sampleRate_ = 0;
    uint8_t dfuState_ = 0; // appIDLE
    Counters counters_;
    std::deque<SetupPacket> recent_;
    RestartHandler restartHandler_;
};

} // namespace ORV::Emulation
