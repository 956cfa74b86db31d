#include <VexaAPI/IVendorUSBBackendStrategy.h>

namespace ORV {

// Defines the strategy interface's virtual destructor out of line, defaulted.
IVendorUSBBackendStrategy::~IVendorUSBBackendStrategy() = default;

} // namespace ORV
