#pragma once

#include "transport/usb/ServiceEnumerator.h"

namespace Pellix {

// USB devices accepted by a vendor/product list.
class UsbDeviceEnumerator : public ServiceEnumerator {
public:
    // Copies the filter and takes a snapshot of the attached devices.
    TSTATUS Enumerate(const TbUsbVidPidList& filter);
    bool VerifyService(uint32_t service) override;

private:
    TbUsbVidPidList filter_;
};

} // namespace Pellix
