#pragma once

#include "transport/usb/PropertyDictionary.h"

#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>

#include <optional>
#include <vector>

namespace ORV {

// The identity of a registry entry as the explorer and the hot-plug detector read it:
// "idVendor" and "idProduct" as 16-bit numbers and the serial-number string, which must be
// ASCII and shorter than 255 characters. Nothing when a part is missing or unusable, or
// when `conf` does not accept the vendor/product pair.
std::optional<OrvaneDeviceID> registryDeviceIdentity(const Pellix::PropertyDictionary& properties,
                                                     const OrvaneDeviceConf& conf);

// The same into `out`, whose serial-number storage is reused (no allocation once it is
// long enough): false, and `out` unspecified, where the function above gives nothing.
bool readRegistryDeviceIdentity(const Pellix::PropertyDictionary& properties,
                                const OrvaneDeviceConf& conf, OrvaneDeviceID& out);

// Appends the identities of the attached devices that `conf` accepts, in registry order,
// reusing the storage of the elements of `out` from index `count` on; returns the new
// count (elements past it are left over from earlier listings).
size_t listRegistryDevices(const OrvaneDeviceConf& conf, std::vector<OrvaneDeviceID>& out,
                           size_t count);

} // namespace ORV
