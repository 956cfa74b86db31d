#include <VexaAPI/IOrvaneDeviceBackend.h>

namespace ORV {

// Out of line so that the interface's vtable and type information live in the library.
IOrvaneDeviceBackend::~IOrvaneDeviceBackend() = default;

} // namespace ORV
