#pragma once

#include <VexaAPI/VexaAPI.h>

#include <string>

namespace vexa::host {

// Where a device sits on the bus, as the location ID the library uses (bus number in the top
// byte, then the port path one nibble per hub level): "0x01100000". Stable for a physical
// port, so it tells two devices of one model apart across restarts. Read from sysfs, or from
// the in-process emulated bus when one is installed; empty for simulated devices and for
// devices that cannot be found.
std::string deviceLocation(const ORV::OrvaneDeviceID& id);

} // namespace vexa::host
