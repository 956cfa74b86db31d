/*
 * Defines OrvaneDeviceAPI's defaulted destructor out of line, in this unit.
 */
#include <VexaAPI/OrvaneDeviceAPI.h>

namespace ORV {

OrvaneDeviceAPI::~OrvaneDeviceAPI() = default;

} // namespace ORV
