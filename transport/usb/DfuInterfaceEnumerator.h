#pragma once

#include "transport/usb/ServiceEnumerator.h"

namespace Pellix {

// DFU interfaces (class 0xFE, subclass 1), or whole devices, accepted by a vendor/product
// list; the DFU engine finds a device again by its location ID.
class DfuInterfaceEnumerator : public ServiceEnumerator {
public:
    static constexpr int32_t kDfuInterfaceClass = 254;
    static constexpr int32_t kDfuInterfaceSubClass = 1;

    // Snapshot of the DFU interfaces of the attached devices.
    TSTATUS EnumerateDfuInterfaces(const TbUsbVidPidList& filter);
    // Snapshot of the attached devices.
    TSTATUS EnumerateDfuDevices(const TbUsbVidPidList& filter);
    bool VerifyService(uint32_t service) override;

    // The "locationID" of the index-th verified entry; false when it cannot be read.
    bool GetUsbLocationId(uint32_t index, uint32_t& locationId);

    // The filter of the last enumeration.
    const TbUsbVidPidList& Filter() const { return filter_; }

private:
    TbUsbVidPidList filter_;
};

} // namespace Pellix
