#pragma once

#include "transport/usb/emulation/ControlFaultPlan.h"
#include "transport/usb/emulation/DeviceMessageMemory.h"
#include "transport/usb/emulation/DfuBootloader.h"
#include "transport/usb/emulation/EmulatedRequestInterceptor.h"
#include "transport/usb/emulation/EmulatedRestartingDevice.h"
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
// In DFU mode it is its boot loader instead (DfuBootloader): one DFU interface, the
// DFU-mode product ID of its model, the same serial number and location.
//
// Requests are routed as the firmware does: injected faults first, then standard requests,
// then by the interface in the low byte of wIndex (application mode: audio control for the
// clock source, the vendor interface for messages, the DFU interface for DFU run-time
// requests; DFU mode: interface 0 for the boot loader). Everything else stalls.
//
// Restarts (DFU_DETACH, the family's restart requests, a manifestation that ends in a
// detach) go through EmulatedRestartingDevice: the device answers the request, leaves the
// bus through its adapter and takes on its new mode when the adapter re-enumerates it. After
// a restart into the application, "/version" reports the firmware that is installed then.
//
// Thread-safe: adapters call from their own threads while tests inspect and arm faults.
class EmulatedVexaDevice : public EmulatedUsbDevice,
                           public EmulatedRequestInterceptor,
                           public EmulatedRestartingDevice {
public:
    struct Counters {
        unsigned requests = 0;
        unsigned stalls = 0;
        unsigned versionReads = 0;
        unsigned messageReads = 0;
        unsigned messageWrites = 0;
        unsigned wrongApiMajor = 0;
        unsigned sampleRateSets = 0;
        unsigned restartRequests = 0;
        unsigned reenumerations = 0;
    };

    explicit EmulatedVexaDevice(VexaDeviceProfile profile,
                                DeviceMode startIn = DeviceMode::Application);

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

    // EmulatedRestartingDevice
    void setRestartHandler(RestartHandler handler) override;
    void reenumerate() override;
    // A device plugged in by hand while it restarts takes on its new mode at once; one that
    // was never to come back (fault injection) works again.
    void powerUp() override;
    // In DFU mode a bus reset starts the installed firmware, as DFU 1.1 boot loaders do; in
    // application mode it changes nothing (the device left already on DFU_DETACH).
    void busReset() override;

    const VexaDeviceProfile& profile() const { return profile_; }
    // The mode the device runs in; once a restart has begun, the mode it comes back in.
    DeviceMode mode() const;
    // A restart has begun: the device is leaving or off the bus until its re-enumeration.
    bool restarting() const;
    std::vector<MessageFraming> framings() const { return framings_; }

    ControlFaultPlan& faults() { return faults_; }

    // Firmware update. A change of behaviour rebuilds the descriptors at once (adapters read
    // them when the device enumerates: set it before plugging the device in).
    void setDfuBehaviour(const EmulatedDfuBehaviour& behaviour);
    EmulatedDfuBehaviour dfuBehaviour() const;
    // The functional descriptor's attributes with the behaviour's changes.
    uint8_t dfuAttributes() const;
    // DFU state of the interface that serves DFU requests now (run-time or boot loader).
    uint8_t dfuState() const;
    OrvaneDeviceVersionTriple installedFirmwareVersion() const;
    std::vector<uint8_t> installedFirmwareImage() const;
    std::vector<uint8_t> lastDownloadedImage() const;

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
    ControlReply handle(const SetupPacket& setup, std::span<const uint8_t> out,
                        std::optional<DeviceMode>& restart, Support::Clock::Duration& leaveAfter,
                        bool& disconnect);
    ControlReply standardRequest(const SetupPacket& setup);
    std::optional<ControlReply> descriptorReply(const SetupPacket& setup) const;
    ControlReply audioControlRequest(const SetupPacket& setup, std::span<const uint8_t> out);
    ControlReply dfuRuntimeRequest(const SetupPacket& setup, std::optional<DeviceMode>& restart);
    ControlReply bootloaderRequest(const SetupPacket& setup, std::span<const uint8_t> out,
                                   std::optional<DeviceMode>& restart,
                                   Support::Clock::Duration& leaveAfter, bool& disconnect);
    std::optional<ControlReply> messageRequest(const SetupPacket& setup,
                                               std::span<const uint8_t> out);
    ControlReply stall();
    void remember(const SetupPacket& setup);
    void fillVersion();
    void rebuildDescriptors();
    void reenumerateLocked();
    uint8_t dfuAttributesLocked() const;
    // Starts leaving the bus; the restart the adapter is to carry out.
    Restart depart(DeviceMode comeBackIn, Support::Clock::Duration leaveAfter = {});
    // Left the bus: nothing reaches the firmware any more.
    bool goneLocked() const;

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
    uint8_t dfuState_ = DfuState::kAppIdle; // of the run-time interface
    DfuBootloader bootloader_;
    std::optional<DeviceMode> departingTo_;
    Support::Clock::TimePoint goneAt_{};
    Counters counters_;
    std::deque<SetupPacket> recent_;
    RestartHandler restartHandler_;
};

} // namespace ORV::Emulation
