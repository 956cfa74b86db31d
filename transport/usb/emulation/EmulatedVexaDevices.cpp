#include <VexaAPI/EmulatedVexaDevices.h>

#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"

#include <stdexcept>

namespace ORV::Emulation {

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
    std::string error;
    auto profile = makeVexaProfile(model, version, locationId, &error);
    if (!profile) {
        throw std::invalid_argument(error);
    }
    return std::make_shared<EmulatedVexaDevice>(std::move(*profile));
}

bool armEmulatedFault(EmulatedUsbDevice& device, const ControlFault& fault) {
    auto* family = dynamic_cast<EmulatedVexaDevice*>(&device);
    if (!family) {
        return false;
    }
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

} // namespace ORV::Emulation
