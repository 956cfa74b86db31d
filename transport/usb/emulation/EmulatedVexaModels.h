#pragma once

#include "transport/usb/emulation/VexaDeviceProfile.h"

#include <VexaAPI/OrvaneDeviceVersionPair.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ORV::Emulation {

// What sets the models of the family apart on the bus, beyond their catalogues.
struct VexaModelTraits {
    std::string_view name;
    VexaGeneration generation;
    AudioClass audioClass;
    uint8_t vendorSubclass;
    // Prefix of generated serial numbers.
    std::string_view serialPrefix;
};

std::span<const VexaModelTraits> vexaModelTraits();
const VexaModelTraits* findVexaModelTraits(std::string_view name);

// The API versions whose catalogues an emulated device of this model can carry, in the
// model's table order; empty when the model is unknown.
std::vector<OrvaneDeviceVersionPair> emulatedVersions(std::string_view model);

// The profile of an emulated device of `model` speaking API `version` (the newest the model
// knows when unset): identity from the model's set (application- and DFU-mode products of
// its first vendor), descriptors of its generation, the catalogue of that version, a serial
// derived from `locationId`. Nothing, with a reason in `error`, for an unknown model or
// version.
std::optional<VexaDeviceProfile> makeVexaProfile(std::string_view model,
                                                 std::optional<OrvaneDeviceVersionPair> version,
                                                 uint32_t locationId, std::string* error = nullptr);

} // namespace ORV::Emulation
