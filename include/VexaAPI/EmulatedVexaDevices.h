#pragma once

#include <VexaAPI/EmulatedControlFault.h>
#include <VexaAPI/EmulatedUsbDevice.h>
#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>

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

// A device of `model` speaking API `version` (the newest its model knows when unset), in
// application mode, with a serial number derived from `locationId`. Throws
// std::invalid_argument naming the reason for an unknown model or version.
VEXAAPI_EXPORT std::shared_ptr<EmulatedUsbDevice>
makeEmulatedVexaDevice(std::string_view model, std::optional<OrvaneDeviceVersionPair> version,
                       uint32_t locationId);

// Arms a fault on a device made by makeEmulatedVexaDevice: matching control requests, its
// descriptor and string reads included, then stall, time out, come back short or take the
// device off the bus. Where several match a request, the one armed first strikes. False,
// and nothing armed,
// for a device the factory did not make.
VEXAAPI_EXPORT bool armEmulatedFault(EmulatedUsbDevice& device, const ControlFault& fault);
// Disarms every fault of such a device; false for a device the factory did not make.
VEXAAPI_EXPORT bool clearEmulatedFaults(EmulatedUsbDevice& device);

} // namespace ORV::Emulation
