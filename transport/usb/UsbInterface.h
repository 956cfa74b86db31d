#pragma once

#include "transport/usb/IUsbOs.h"

#include <VexaAPI/TStatus.h>

#include <cstdint>
#include <memory>

namespace Pellix {

class ServiceEnumerator;

// An opened USB interface. It keeps no service handle: the caller's reference stays the
// caller's. A closed object answers TSTATUS_NOT_OPENED (0 from GetDevice). Never throws.
class UsbInterface {
public:
    UsbInterface() = default;
    ~UsbInterface();
    UsbInterface(const UsbInterface&) = delete;
    UsbInterface& operator=(const UsbInterface&) = delete;

    // An open object is closed first.
    TSTATUS Open(uint32_t service, bool exclusive);
    // Opens the index-th interface of the enumerator and releases the service afterwards;
    // an index past the end gives TSTATUS_FAILED and changes nothing.
    TSTATUS Open(ServiceEnumerator& enumerator, uint32_t index, bool exclusive);
    TSTATUS Close();
    bool IsOpen() const { return interface_ != nullptr; }

    // The device the interface belongs to, retained for the caller (who releases it through
    // the stack the interface was opened on, Os()); 0 on failure or when closed.
    uint32_t GetDevice();
    TSTATUS SetAlternateInterface(uint8_t alternateSetting);
    TSTATUS GetInterfaceNumber(uint8_t& number);
    TSTATUS GetInterfaceClass(uint8_t& interfaceClass);
    TSTATUS GetInterfaceSubClass(uint8_t& interfaceSubClass);

    const std::shared_ptr<IUsbOs>& Os() const { return os_; }

private:
    TSTATUS OpenOn(std::shared_ptr<IUsbOs> os, IoObject service, bool exclusive);

    std::shared_ptr<IUsbOs> os_;
    std::unique_ptr<IUsbInterfaceClient> interface_;
};

} // namespace Pellix
