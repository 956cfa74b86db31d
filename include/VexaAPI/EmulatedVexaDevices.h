#pragma once

#include <VexaAPI/EmulatedControlFault.h>
#include <VexaAPI/EmulatedUsbDevice.h>
#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ORV::Emulation {

// Emulated devices of the family, ready to plug into an EmulatedBus: each has the
// descriptors and strings of its model and generation, speaks the model's message protocol
// in the framing of its generation, and keeps a device memory laid out by the catalogue of
// its API version.

// The models that can be emulated, by name ("VexaDelta2", ...).
VEXAAPI_EXPORT std::vector<std::string> emulatedVexaModels();

// The API versions an emulated device of `model` can speak, in the model's table order
// (0.0 alone for a model with one fixed catalogue); empty for an unknown model.
VEXAAPI_EXPORT std::vector<OrvaneDeviceVersionPair> emulatedVexaVersions(std::string_view model);

// Application mode runs the device's firmware; DFU mode is its boot loader, which takes new
// firmware over the USB DFU 1.1 protocol.
enum class EmulatedDeviceMode : uint8_t { Application, Dfu };

// A device of `model` speaking API `version` (the newest its model knows when unset), in
// application mode, with a serial number derived from `locationId`. Throws
// std::invalid_argument naming the reason for an unknown model or version.
VEXAAPI_EXPORT std::shared_ptr<EmulatedUsbDevice>
makeEmulatedVexaDevice(std::string_view model, std::optional<OrvaneDeviceVersionPair> version,
                       uint32_t locationId);
// The same device, starting in `mode` (in DFU mode: the DFU-mode product ID of its model and
// one DFU interface).
VEXAAPI_EXPORT std::shared_ptr<EmulatedUsbDevice>
makeEmulatedVexaDevice(std::string_view model, std::optional<OrvaneDeviceVersionPair> version,
                       uint32_t locationId, EmulatedDeviceMode mode);

// Arms a fault on a device made by makeEmulatedVexaDevice: matching control requests, its
// descriptor and string reads included, then stall, time out, come back short or take the
// device off the bus. Where several match a request, the one armed first strikes. False,
// and nothing armed,
// for a device the factory did not make.
VEXAAPI_EXPORT bool armEmulatedFault(EmulatedUsbDevice& device, const ControlFault& fault);
// Disarms every fault of such a device; false for a device the factory did not make.
VEXAAPI_EXPORT bool clearEmulatedFaults(EmulatedUsbDevice& device);

// How the firmware update of a device made by makeEmulatedVexaDevice behaves. A device
// restarts (leaves the bus and comes back in the other mode) on DFU_DETACH, on the family's
// restart requests and, when it is not manifestation tolerant but will detach, two seconds
// after manifestation (it waits in dfuMANIFEST-WAIT-RESET meanwhile). The default is a
// well-behaved device; each member changes one thing.
// Stalls, time-outs and short replies of single requests or blocks are armed with
// armEmulatedFault (a DFU_DNLOAD of block n is bRequest 1 with wValue n).
struct EmulatedDfuBehaviour {
    // A point of a download: the DFU_DNLOAD of one block (by its block number, wValue), or
    // manifestation (when `block` is unset).
    struct Step {
        std::optional<uint16_t> block;
        static Step atBlock(uint16_t number) { return {number}; }
        static Step atManifestation() { return {}; }
    };

    // How long the device stays off the bus when it restarts: time of the library's clock on
    // the in-process bus (real time unless the library's tests replaced it), wall-clock time
    // on a umockdev testbed.
    std::chrono::milliseconds replugDelay{500};
    // False: after its next restart the device never comes back.
    bool comesBack = true;
    // The device comes back in the other mode than the one it was told to restart into.
    bool comesBackInWrongMode = false;

    // Bits of the DFU functional descriptor; unset: as the model declares (the second
    // generation is manifestation tolerant, the first is not and detaches by itself). Set
    // them before the device is plugged in: adapters read descriptors when it enumerates.
    std::optional<bool> manifestationTolerant;
    std::optional<bool> willDetach;

    // bwPollTimeout of every dfuDNBUSY and dfuMANIFEST answer (24 bits). A status request
    // that comes before it has passed is stalled and puts the device in dfuERROR.
    uint32_t pollTimeoutMs = 10;
    // dfuDNBUSY answers before each block is written, and dfuMANIFEST answers before a
    // manifestation-tolerant device is done (a device that is not tolerant answers
    // dfuMANIFEST once, whatever this says).
    unsigned busyPolls = 1;
    // One step that stays busy for `busyPollsAtStep` answers instead.
    std::optional<Step> busyStep;
    unsigned busyPollsAtStep = 0;

    // The device reports dfuERROR with bStatus `errorStatus` when `errorStep` would complete
    // (once its busy answers are spent); a failed manifestation installs nothing.
    std::optional<Step> errorStep;
    uint8_t errorStatus = 0x07; // errVERIFY
    // The device drops off the bus during the DFU_DNLOAD of this block, and its boot loader
    // comes back in DFU mode after the re-plug delay (unless it never comes back).
    std::optional<uint16_t> disconnectAtBlock;

    // The firmware version a manifested image installs; unset: the version in the image's
    // header (an image without an intact one leaves the version as it was).
    std::optional<OrvaneDeviceVersionTriple> installsVersion;
};

// Sets the DFU behaviour of a device made by makeEmulatedVexaDevice; false, and nothing
// changed, for any other device.
VEXAAPI_EXPORT bool setEmulatedDfuBehaviour(EmulatedUsbDevice& device,
                                            const EmulatedDfuBehaviour& behaviour);
// The mode such a device is in; once it has begun a restart, the mode it comes back in.
VEXAAPI_EXPORT std::optional<EmulatedDeviceMode>
emulatedDeviceMode(const EmulatedUsbDevice& device);
// The firmware version installed on such a device: what its application reports in
// "/version" after its next start.
VEXAAPI_EXPORT std::optional<OrvaneDeviceVersionTriple>
emulatedInstalledFirmwareVersion(const EmulatedUsbDevice& device);
// The bytes of the last complete download such a device received (up to its zero-length
// DFU_DNLOAD), empty when it received none; nothing for a device the factory did not make.
VEXAAPI_EXPORT std::optional<std::vector<uint8_t>>
emulatedDownloadedImage(const EmulatedUsbDevice& device);

} // namespace ORV::Emulation
