#pragma once

#include "support/Clock.h"
#include "transport/usb/emulation/EmulatedUsbDevice.h"

#include <VexaAPI/EmulatedVexaDevices.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ORV::Emulation {

// DFU 1.1 states and the status codes the boot loader reports.
namespace DfuState {
constexpr uint8_t kAppIdle = 0;
constexpr uint8_t kAppDetach = 1;
constexpr uint8_t kIdle = 2;
constexpr uint8_t kDnloadSync = 3;
constexpr uint8_t kDnBusy = 4;
constexpr uint8_t kDnloadIdle = 5;
constexpr uint8_t kManifestSync = 6;
constexpr uint8_t kManifest = 7;
constexpr uint8_t kManifestWaitReset = 8;
constexpr uint8_t kUploadIdle = 9;
constexpr uint8_t kError = 10;
} // namespace DfuState

namespace DfuStatus {
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kErrAddress = 0x08;
constexpr uint8_t kErrStalledPacket = 0x0F;
} // namespace DfuStatus

// Functional descriptor attributes.
namespace DfuAttribute {
constexpr uint8_t kCanDownload = 0x01;
constexpr uint8_t kCanUpload = 0x02;
constexpr uint8_t kManifestationTolerant = 0x04;
constexpr uint8_t kWillDetach = 0x08;
} // namespace DfuAttribute

// The DFU-mode firmware of an emulated device of the family: the DFU 1.1 state machine of
// its one interface, the family's vendor requests (revert to the factory image, select the
// image to read back, restart into either mode), and the flash it writes: the installed
// firmware image with its version, and the factory image.
//
// Busy answers carry a poll timeout that the boot loader holds the host to: a request that
// comes before the timeout has passed on the process clock is refused as DFU 1.1 says
// (stall, dfuERROR), except a status request during the manifestation of a manifestation
// tolerant device, which answers dfuMANIFEST with the time still to wait. Tests run it on a
// manual clock, hosts wait through the same clock.
//
// Not thread-safe: the owning device locks around it.
class DfuBootloader {
public:
    // Image numbers of the read-back selection.
    static constexpr uint16_t kInstalledImage = 0;
    static constexpr uint16_t kFactoryImage = 1;
    // What the flash holds at most; a download that grows beyond it fails with errADDRESS.
    static constexpr size_t kFlashCapacity = 2 * 1024 * 1024;
    // How long a device that is not manifestation tolerant but will detach stays in
    // dfuMANIFEST-WAIT-RESET before it leaves by itself: hosts may read its status once more
    // after their poll timeout (dfu-util does so a second later) and must find it there.
    static constexpr std::chrono::milliseconds kDetachAfterManifestation{2000};

    // What a request makes the device do besides answering.
    enum class Effect : uint8_t {
        None,
        RestartIntoApplication,
        RestartIntoDfu,
        // Manifested, the device restarts into the application after
        // kDetachAfterManifestation.
        DetachAfterManifestation,
        // The device dropped off the bus during the request (the reply says Disconnected).
        Disconnect,
    };
    struct Result {
        ControlReply reply;
        Effect effect = Effect::None;
    };

    DfuBootloader(std::vector<uint8_t> installedImage, OrvaneDeviceVersionTriple installedVersion,
                  std::vector<uint8_t> factoryImage, OrvaneDeviceVersionTriple factoryVersion);

    // The boot loader starts (the device enumerated in DFU mode) with the functional
    // descriptor the host reads: dfuIDLE, nothing staged, the installed image selected.
    void start(uint8_t attributes, uint16_t transferSize);
    // Attributes can change while the boot loader runs (a test reconfigures the device).
    void setAttributes(uint8_t attributes) { attributes_ = attributes; }
    void setBehaviour(const EmulatedDfuBehaviour& behaviour) { behaviour_ = behaviour; }
    const EmulatedDfuBehaviour& behaviour() const { return behaviour_; }

    // A USB reset: an image that arrived whole is still written (the flash is programmed
    // whatever happens on the bus), a download under way is dropped; the boot loader is then
    // idle, ready to start the installed firmware.
    void busReset();

    // A class request to the DFU interface.
    Result request(const SetupPacket& setup, std::span<const uint8_t> out,
                   Support::Clock::TimePoint now);

    uint8_t state() const { return state_; }
    uint8_t status() const { return status_; }
    OrvaneDeviceVersionTriple installedVersion() const { return installedVersion_; }
    const std::vector<uint8_t>& installedImage() const { return installed_; }
    const std::vector<uint8_t>& lastDownload() const { return lastDownload_; }

private:
    using Step = EmulatedDfuBehaviour::Step;

    Result download(const SetupPacket& setup, std::span<const uint8_t> out);
    Result upload(const SetupPacket& setup);
    Result getStatus(Support::Clock::TimePoint now);
    Result refuse();
    Result answerStatus(uint32_t pollTimeoutMs = 0) const;
    // Busy states end when their poll timeout has passed; false while one still runs.
    bool settle(Support::Clock::TimePoint now);
    void enterBusy(uint8_t state, Support::Clock::TimePoint now);
    unsigned busyPollsFor(const Step& step) const;
    bool errorStrikes(const Step& step) const;
    void fail(uint8_t status);
    void manifest();
    bool tolerant() const { return (attributes_ & DfuAttribute::kManifestationTolerant) != 0; }

    // Flash.
    std::vector<uint8_t> installed_;
    OrvaneDeviceVersionTriple installedVersion_;
    std::vector<uint8_t> factory_;
    OrvaneDeviceVersionTriple factoryVersion_;
    std::vector<uint8_t> lastDownload_;

    EmulatedDfuBehaviour behaviour_;
    uint8_t attributes_ = 0;
    uint16_t transferSize_ = 0;

    // State machine.
    uint8_t state_ = DfuState::kIdle;
    uint8_t status_ = DfuStatus::kOk;
    Support::Clock::TimePoint busyUntil_{};
    unsigned busyLeft_ = 0;
    std::vector<uint8_t> staging_;
    std::vector<uint8_t> pendingBlock_;
    uint16_t pendingBlockNumber_ = 0;
    uint16_t selectedImage_ = kInstalledImage;
    size_t uploadCursor_ = 0;
};

} // namespace ORV::Emulation
