/*
 * Exception types for USB backend errors; each derives from std::runtime_error through
 * USBBackendException, so one handler of that base catches them all.
 */
#pragma once

#include <VexaAPI/Export.h>

#include <stdexcept>
#include <string>

namespace ORV::Exceptions {

class VEXAAPI_EXPORT USBBackendException : public std::runtime_error {
public:
    explicit USBBackendException(const std::string& what);
    explicit USBBackendException(const char* what);
    ~USBBackendException() override;
};

class VEXAAPI_EXPORT NotSupportedInBackend : public USBBackendException {
public:
    NotSupportedInBackend();
    ~NotSupportedInBackend() override;
};

// A handler for TryFallback must come before one for USBBackendException, or the base handler
// takes it first.
class VEXAAPI_EXPORT TryFallback : public USBBackendException {
public:
    explicit TryFallback(const std::string& what);
    explicit TryFallback(const char* what);
    ~TryFallback() override;
};

} // namespace ORV::Exceptions
