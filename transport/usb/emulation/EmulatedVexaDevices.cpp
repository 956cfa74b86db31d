/*
 * Builds emulated devices of the family by model name and gives tests and tools a way into them
 * through the generic EmulatedUsbDevice interface. The two factories share one path: the
 * four-argument form asks makeVexaProfile for a profile and hands it to EmulatedVexaDevice. Each
 * other function first downcasts with dynamic_cast. A device of another kind is then reported by
 * returning false or an empty optional, never by throwing.
 */
#include <VexaAPI/EmulatedVexaDevices.h>

#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"

#include <stdexcept>

namespace ORV::Emulation {

// Names come out in the order of the model table.
std::vector<std::string> emulatedVexaModels() {
    std::vector<std::string> names;
    for (const auto& traits : vexaModelTraits()) {
        names.emplace_back(traits.name);
    }
    return names;
}

std::vector<OrvaneDeviceVersionPair> emulatedVexaVersions(std::string_view model) {
    return emulatedVersions(model);
}

std::shared_ptr<EmulatedUsbDevice>
makeEmulatedVexaDevice(std::string_view model, std::optional<OrvaneDeviceVersionPair> version,
                       uint32_t locationId) {
    // Without a mode the device starts in its application firmware.
    return makeEmulatedVexaDevice(model, version, locationId, EmulatedDeviceMode::Application);
}

std::shared_ptr<EmulatedUsbDevice>
makeEmulatedVexaDevice(std::string_view model, std::optional<OrvaneDeviceVersionPair> version,
                       uint32_t locationId, EmulatedDeviceMode mode) {
    std::string error;
    // The error text is filled in only when no profile comes back, for example for an unknown
    // model name or an API version the model lacks.
    auto profile = makeVexaProfile(model, version, locationId, &error);
    if (!profile) {
        throw std::invalid_argument(error);
    }
    // Only EmulatedDeviceMode::Dfu starts the device in its boot loader; any other value starts it
    // in the application.
    return std::make_shared<EmulatedVexaDevice>(std::move(*profile), mode == EmulatedDeviceMode::Dfu
                                                                         ? DeviceMode::Dfu
                                                                         : DeviceMode::Application);
}

bool armEmulatedFault(EmulatedUsbDevice& device, const ControlFault& fault) {
    // A device of another family is left untouched, and false tells the caller the call had no
    // effect.
    auto* family = dynamic_cast<EmulatedVexaDevice*>(&device);
    if (!family) {
        return false;
    }
    // Faults added here also strike descriptor and string reads, since the device intercepts those
    // too.
    family->faults().add(fault);
    return true;
}

bool clearEmulatedFaults(EmulatedUsbDevice& device) {
    auto* family = dynamic_cast<EmulatedVexaDevice*>(&device);
    if (!family) {
        return false;
    }
    family->faults().clear();
    return true;
}

bool setEmulatedDfuBehaviour(EmulatedUsbDevice& device, const EmulatedDfuBehaviour& behaviour) {
    auto* family = dynamic_cast<EmulatedVexaDevice*>(&device);
    if (!family) {
        return false;
    }
    family->setDfuBehaviour(behaviour);
    return true;
}

std::optional<EmulatedDeviceMode> emulatedDeviceMode(const EmulatedUsbDevice& device) {
    const auto* family = dynamic_cast<const EmulatedVexaDevice*>(&device);
    if (!family) {
        return std::nullopt;
    }
    // While a restart is under way this reports the mode the device will come back in, not the one
    // it is leaving.
    return family->mode() == DeviceMode::Dfu ? EmulatedDeviceMode::Dfu
                                             : EmulatedDeviceMode::Application;
}

std::optional<OrvaneDeviceVersionTriple>
emulatedInstalledFirmwareVersion(const EmulatedUsbDevice& device) {
    const auto* family = dynamic_cast<const EmulatedVexaDevice*>(&device);
    if (!family) {
        return std::nullopt;
    }
    return family->installedFirmwareVersion();
}

// An empty optional means the device is not of this family, which is distinct from a device that
// returns an empty image.
std::optional<std::vector<uint8_t>> emulatedDownloadedImage(const EmulatedUsbDevice& device) {
    const auto* family = dynamic_cast<const EmulatedVexaDevice*>(&device);
    if (!family) {
        return std::nullopt;
    }
    return family->lastDownloadedImage();
}

} // namespace ORV::Emulation
