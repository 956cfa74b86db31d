/*
 * Enumerates device-class services and accepts a service only when VerifyVidPid finds it in the
 * filter that Enumerate copies first.
 */
#include "transport/usb/UsbDeviceEnumerator.h"

#include "transport/usb/UsbRegistryKeys.h"

namespace Pellix {

TSTATUS UsbDeviceEnumerator::Enumerate(const TbUsbVidPidList& filter) {
    filter_ = filter;
    return EnumerateDevices(RegistryKeys::kDeviceClass);
}

bool UsbDeviceEnumerator::VerifyService(uint32_t service) {
    return VerifyVidPid(service, filter_);
}

} // namespace Pellix
