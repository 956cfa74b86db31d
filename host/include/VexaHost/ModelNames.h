#pragma once

#include <VexaAPI/VexaAPI.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

// The family model that serves an identity, decided as the device factory decides it
// (first model set that accepts the pair); simulated identities are named by their kind.
// "unknown" when no model accepts the identity.
std::string modelName(const ORV::OrvaneDeviceID& id);

// The family's models in slot order, and the slot of a model named in any case.
std::vector<std::string> familyModelNames();
std::optional<ORV::VexaModelSlot> modelSlotOf(std::string_view name);

} // namespace vexa::host
