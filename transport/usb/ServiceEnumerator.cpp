/*
 * Enumerates the registry entries of one class through the active USB stack and keeps the
 * resulting iterator. Counts and indexed lookups walk that iterator from its start and keep only
 * the entries the subclass's VerifyService accepts, so indexes count verified entries only. The
 * stack is stored with the iterator, and both are released through that same stack.
 */
#include "transport/usb/ServiceEnumerator.h"

#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/UsbRegistryKeys.h"

namespace Pellix {

ServiceEnumerator::~ServiceEnumerator() {
    ReleaseIterator();
}

void ServiceEnumerator::ReleaseIterator() {
    if (iterator_ != 0 && os_) {
        os_->Release(iterator_);
    }
    iterator_ = 0;
}

TSTATUS ServiceEnumerator::EnumerateDevices(const char* registryClass) {
    return EnumerateMatching(MatchingDictionary::Create(registryClass));
}

TSTATUS ServiceEnumerator::EnumerateMatching(const std::optional<MatchingDictionary>& matching) {
    if (!matching) {
        return TSTATUS_FAILED;
    }
    // The previous iterator goes back to the old stack before os_ is replaced.
    ReleaseIterator();
    os_ = ActiveUsbOs();
    IoObject iterator = 0;
    TSTATUS status = os_->GetMatchingServices(*matching, iterator);
    if (status == TSTATUS_SUCCESS) {
        iterator_ = iterator;
    } else if (iterator != 0) {
        os_->Release(iterator);
    }
    return status;
}

IoObject ServiceEnumerator::Walk(uint32_t wanted, uint32_t* count) {
    os_->IteratorReset(iterator_);
    uint32_t verified = 0;
    while (IoObject service = os_->IteratorNext(iterator_)) {
        if (!VerifyService(service)) {
            os_->Release(service);
            continue;
        }
        // Counting passes kCountOnly with a count pointer, so only lookups stop here. For example,
        // index 1 returns the second verified entry, skipping any rejected ones in between.
        if (count == nullptr && verified == wanted) {
            return service;
        }
        ++verified;
        // Only the returned service stays retained; every other service is released as the walk
        // passes it.
        os_->Release(service);
    }
    os_->IteratorReset(iterator_);
    if (count != nullptr) {
        *count = verified;
    }
    return 0;
}

TSTATUS ServiceEnumerator::GetDeviceCount(uint32_t& count) {
    count = 0;
    if (iterator_ == 0) {
        return TSTATUS_FAILED;
    }
    Walk(kCountOnly, &count);
    return TSTATUS_SUCCESS;
}

uint32_t ServiceEnumerator::GetDevice(uint32_t index) {
    if (iterator_ == 0) {
        return 0;
    }
    return Walk(index, nullptr);
}

std::optional<PropertyDictionary> ServiceEnumerator::GetProperties(uint32_t index) {
    IoObject service = GetDevice(index);
    if (service == 0) {
        return std::nullopt;
    }
    PropertyDictionary properties;
    TSTATUS status = os_->GetProperties(service, properties);
    os_->Release(service);
    if (status != TSTATUS_SUCCESS) {
        return std::nullopt;
    }
    return properties;
}

bool ServiceEnumerator::VerifyVidPid(uint32_t service, const TbUsbVidPidList& filter) const {
    if (filter.IsEmpty() || !os_) {
        return false;
    }
    PropertyDictionary properties;
    if (os_->GetProperties(service, properties) != TSTATUS_SUCCESS) {
        return false;
    }
    auto vendor = properties.uint16(RegistryKeys::kVendorId);
    auto product = properties.uint16(RegistryKeys::kProductId);
    return vendor && product && filter.Accepts(*vendor, *product);
}

} // namespace Pellix
