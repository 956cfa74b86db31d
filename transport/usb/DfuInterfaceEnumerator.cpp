/*
 * Sets the vendor/product filter before each enumeration, because VerifyService checks each found
 * service against filter_ when the base enumerator calls it. Each entry point replaces the
 * previous filter.
 */
#include "transport/usb/DfuInterfaceEnumerator.h"

#include "transport/usb/UsbRegistryKeys.h"

namespace Pellix {

TSTATUS DfuInterfaceEnumerator::EnumerateDfuInterfaces(const TbUsbVidPidList& filter) {
    filter_ = filter;
    // Matches interface entries of class 254, subclass 1.
    auto matching = MatchingDictionary::Create(RegistryKeys::kInterfaceClass);
    if (matching) {
        matching->SetNumber(RegistryKeys::kInterfaceClassCode, kDfuInterfaceClass);
        matching->SetNumber(RegistryKeys::kInterfaceSubClass, kDfuInterfaceSubClass);
    }
    return EnumerateMatching(matching);
}

TSTATUS DfuInterfaceEnumerator::EnumerateDfuDevices(const TbUsbVidPidList& filter) {
    filter_ = filter;
    return EnumerateDevices(RegistryKeys::kDeviceClass);
}

bool DfuInterfaceEnumerator::VerifyService(uint32_t service) {
    return VerifyVidPid(service, filter_);
}

// Returns false and leaves locationId unchanged when the entry has no properties or no locationID
// number.
bool DfuInterfaceEnumerator::GetUsbLocationId(uint32_t index, uint32_t& locationId) {
    auto properties = GetProperties(index);
    if (!properties) {
        return false;
    }
    auto location = properties->uint32(RegistryKeys::kLocationId);
    if (!location) {
        return false;
    }
    locationId = *location;
    return true;
}

} // namespace Pellix
