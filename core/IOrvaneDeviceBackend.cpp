#include <VexaAPI/IOrvaneDeviceBackend.h>

#include <cstddef>

namespace ORV {

// Out of line so that the interface's vtable and type information live in the library.
IOrvaneDeviceBackend::~IOrvaneDeviceBackend() = default;

} // namespace ORV

// Backends built elsewhere exchange this record by layout: four one-byte flags.
static_assert(sizeof(ORV::IOrvaneDeviceBackend::FWDownloadOptions) == 4);
static_assert(offsetof(ORV::IOrvaneDeviceBackend::FWDownloadOptions, useFallback) == 3);
