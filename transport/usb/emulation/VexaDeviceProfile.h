#pragma once

#include "transport/usb/emulation/EmulatedUsbDevice.h"
#include "transport/usb/emulation/MessageFraming.h"

#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>
#include <VexaAPI/PackedStructView.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ORV::Emulation {

enum class VexaGeneration : uint8_t { First, Second };
enum class AudioClass : uint8_t { Uac1, Uac2 };
// Application mode runs the firmware; DFU mode is the boot loader that takes new firmware.
enum class DeviceMode : uint8_t { Application, Dfu };

// Interface numbers of the application-mode configuration. The DFU run-time interface is
// the last one; in DFU mode the DFU interface is the only one, at 0.
struct VexaInterfaceLayout {
    static constexpr uint8_t kAudioControl = 0;
    static constexpr uint8_t kPlayback = 1;
    static constexpr uint8_t kRecording = 2;
    static constexpr uint8_t kVendor = 3;
    static constexpr uint8_t kDfuRuntime = 4;
    static constexpr uint8_t kCount = 5;
};

// String descriptor indexes.
struct VexaStringIndex {
    static constexpr uint8_t kManufacturer = 1;
    static constexpr uint8_t kProduct = 2;
    static constexpr uint8_t kSerial = 3;
    static constexpr uint8_t kAudioInterface = 4;
    static constexpr uint8_t kVendorInterface = 5;
    static constexpr uint8_t kDfuInterface = 6;
};

// Everything that tells one emulated device of the family from another: what it shows on
// the bus and what its firmware speaks. Plain data; EmulatedVexaModels fills it for a model
// and version, tests and tools may change any part before building the device.
struct VexaDeviceProfile {
    std::string model;
    VexaGeneration generation = VexaGeneration::Second;

    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // Product ID of the same device in DFU mode (its model set's DFU-mode product).
    uint16_t dfuProductId = 0;
    // Hardware version, binary-coded as in the device descriptor (0x0123 is 1.2.3).
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "Orvane";
    std::string product;
    std::string serial;

    AudioClass audioClass = AudioClass::Uac2;
    UsbSpeed speed = UsbSpeed::High;
    // Subclass of the vendor-specific interface: 0xF0 and up on the first generation.
    uint8_t vendorSubclass = 0x00;
    // Clock entity of the Audio Class 2.0 clock source (absent on Audio Class 1.0 devices).
    uint8_t clockSourceId = 0x29;
    std::vector<uint32_t> sampleRates{44100, 48000, 88200, 96000};
    uint32_t sampleRate = 48000;

    // Bus number in the top byte, then one nibble per hub port (bus 1, port 2: 0x01200000).
    uint32_t locationId = 0x01100000;

    // The device memory's layout and the protocol version the device reports. The catalogue
    // is a static table that outlives the device.
    std::span<const PackedStructView> catalogue;
    OrvaneDeviceVersionPair apiVersion;
    // The firmware installed when the device is made, and the factory image that a revert
    // installs. Both images are built with the family's image header (FirmwareImageHeader.h).
    OrvaneDeviceVersionTriple firmwareVersion{1, 0, 0};
    OrvaneDeviceVersionTriple factoryFirmwareVersion{1, 0, 0};
    // Not a multiple of any transfer size, so that read-backs end with a short block.
    size_t firmwareImageSize = 49'275;

    // Framings the firmware answers; empty means those of its generation (see framingsOf).
    std::vector<MessageFraming> framings;

    // DFU functional descriptor, the same in both modes. The second generation is
    // manifestation tolerant; the first is not, and restarts by itself after manifestation.
    uint8_t dfuAttributes = 0x0F; // can download, can upload, manifestation tolerant, will detach
    uint16_t dfuDetachTimeoutMs = 1000;
    uint16_t dfuTransferSize = 4096;
};

// The framings a device answers: MK2 for the second generation; on the first generation
// the legacy framing of its audio class. First-generation Audio Class 2.0 firmware also
// answers the Audio Class 1.0 memory requests, which the first-generation model classes use
// whatever the device announces.
std::vector<MessageFraming> framingsOf(const VexaDeviceProfile& profile);

} // namespace ORV::Emulation
