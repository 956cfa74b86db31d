#pragma once

#include "transport/usb/IUsbOs.h"
#include "transport/usb/TbUsbVidPidList.h"

#include <VexaAPI/TStatus.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace Pellix {

// Walks the registry entries of one class that a subclass verifies. Each enumeration
// replaces the iterator; every query restarts from the first entry, so the results are
// stable between enumerations whatever was asked before. Never throws.
class ServiceEnumerator {
public:
    ServiceEnumerator() = default;
    virtual ~ServiceEnumerator();
    ServiceEnumerator(const ServiceEnumerator&) = delete;
    ServiceEnumerator& operator=(const ServiceEnumerator&) = delete;

    // Whether a service found by the iterator counts. The service stays the caller's.
    virtual bool VerifyService(uint32_t service) = 0;

    // Takes a snapshot of the entries of `registryClass` on the installed USB stack.
    // TSTATUS_FAILED for a null or empty class; otherwise the stack's status.
    TSTATUS EnumerateDevices(const char* registryClass);
    // The number of verified entries; TSTATUS_FAILED (count 0) before any enumeration.
    TSTATUS GetDeviceCount(uint32_t& count);
    // The index-th verified entry (from 0), retained for the caller; 0 when there is none.
    uint32_t GetDevice(uint32_t index);
    // The properties of the index-th verified entry; nullopt on any failure.
    std::optional<PropertyDictionary> GetProperties(uint32_t index);

    // The stack the current snapshot came from (null before the first enumeration). Its
    // handles (GetDevice) are released through it.
    const std::shared_ptr<IUsbOs>& Os() const { return os_; }

protected:
    // Enumerates with a prepared matching dictionary (nullopt: creation failed).
    TSTATUS EnumerateMatching(const std::optional<MatchingDictionary>& matching);
    // The vendor/product rule: the service's "idVendor" and "idProduct" read as 16-bit
    // numbers and accepted by the first fitting filter entry. An empty filter, unreadable
    // properties or a missing key verify nothing.
    bool VerifyVidPid(uint32_t service, const TbUsbVidPidList& filter) const;

private:
    static constexpr uint32_t kCountOnly = UINT32_MAX;
    // Resets the iterator and walks it; returns the wanted entry retained (0 when it runs
    // out, after which the iterator is reset), or 0 with the count when counting.
    IoObject Walk(uint32_t wanted, uint32_t* count);
    void ReleaseIterator();

    std::shared_ptr<IUsbOs> os_;
    IoObject iterator_ = 0;
};

} // namespace Pellix
