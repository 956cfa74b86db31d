#pragma once

#include "transport/usb/PropertyDictionary.h"

#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>

#include <optional>

namespace ORV {

// The identity of a registry entry as the explorer and the hot-plug detector read it:
// "idVendor" and "idProduct" as 16-bit numbers and the serial-number string, which must be
// ASCII and shorter than 255 characters. Nothing when a part is missing or unusable, or
// when `conf` does not accept the vendor/product pair.
std::optional<OrvaneDeviceID> registryDeviceIdentity(const Pellix::PropertyDictionary& properties,
                                                     const OrvaneDeviceConf& conf);

} // namespace ORV
