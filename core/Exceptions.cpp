/*
 * Defines the constructors and destructors of the backend exception types: USBBackendException
 * passes its message to std::runtime_error, NotSupportedInBackend uses a fixed message, and
 * TryFallback passes its own message through.
 */
#include <VexaAPI/Exceptions.h>

namespace ORV::Exceptions {

USBBackendException::USBBackendException(const std::string& what) : std::runtime_error(what) {}
USBBackendException::USBBackendException(const char* what) : std::runtime_error(what) {}
USBBackendException::~USBBackendException() = default;

NotSupportedInBackend::NotSupportedInBackend()
    : USBBackendException("Functionality not supported in backend.") {}
NotSupportedInBackend::~NotSupportedInBackend() = default;

TryFallback::TryFallback(const std::string& what) : USBBackendException(what) {}
TryFallback::TryFallback(const char* what) : USBBackendException(what) {}
TryFallback::~TryFallback() = default;

} // namespace ORV::Exceptions
