/*
 * Implements the handle registry shared by platform USB stacks. Under one mutex, each handle maps
 * to an Object with a reference count and either a Service (a device or interface entry) or an
 * Iterator over services collected from one SnapshotDevices call. Every new handle starts at one
 * reference owned by the caller, and Release erases it at zero. CreateDeviceClient and
 * CreateInterfaceClient hand the stored node to the platform's OpenDevice or OpenInterface.
 */
#include "transport/usb/UsbRegistryOs.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/UsbRegistryKeys.h"

#include <atomic>

namespace Pellix {

namespace Keys = RegistryKeys;
using namespace IOReturn;

std::span<const uint8_t> UsbDeviceNode::configurationWithValue(uint8_t value) const {
    // Zero means unconfigured, so it never selects a set; otherwise the first set whose
    // bConfigurationValue equals value wins.
    if (value == 0) {
        return {};
    }
    for (const auto& configuration : descriptors.configurations) {
        if (UsbDescriptors::ConfigurationValue(configuration) == value) {
            return configuration;
        }
    }
    return {};
}

namespace {
bool Matches(const PropertyDictionary& properties, const MatchingDictionary& matching) {
    for (const auto& [key, value] : matching.numbers()) {
        // Only numeric keys are compared, and a missing key fails: matching idVendor 0x1234
        // rejects a device without idVendor.
        if (properties.number(key) != std::optional<int64_t>(value)) {
            return false;
        }
    }
    return true;
}

bool Wanted(uint16_t want, uint8_t have) {
    return want == kUsbFindInterfaceDontCare || want == have;
}
} // namespace

PropertyDictionary UsbRegistryOs::InterfaceProperties(const UsbDeviceNode& device,
                                                      const UsbDescriptors::InterfaceFields& f,
                                                      uint8_t configurationValue) {
    PropertyDictionary p;
    // Identity keys are copied only when the device has them, so an interface never gains a key
    // its device lacks.
    for (const char* key :
         {Keys::kVendorId, Keys::kProductId, Keys::kReleaseNumber, Keys::kLocationId}) {
        if (auto n = device.properties.number(key)) {
            p.setNumber(key, *n);
        }
    }
    p.setNumber(Keys::kConfigurationValue, configurationValue);
    p.setNumber(Keys::kInterfaceNumber, f.bInterfaceNumber);
    p.setNumber(Keys::kAlternateSetting, f.bAlternateSetting);
    p.setNumber(Keys::kInterfaceClassCode, f.bInterfaceClass);
    p.setNumber(Keys::kInterfaceSubClass, f.bInterfaceSubClass);
    p.setNumber(Keys::kInterfaceProtocol, f.bInterfaceProtocol);
    return p;
}

std::shared_ptr<const UsbRegistryOs::Service>
UsbRegistryOs::DeviceService(std::shared_ptr<const UsbDeviceNode> device) {
    auto service = std::make_shared<Service>();
    // Properties are copied before device is moved into the service; the reverse order would read
    // a moved-from pointer.
    service->properties = device->properties;
    service->device = std::move(device);
    return service;
}

IoObject UsbRegistryOs::Insert(Object object) {
    // Handle numbers come from one counter for every stack in the process, so that a handle
    // of a stack that was replaced is unknown to its successor instead of naming another
    // object there. 0 is never a handle, and a live handle is never handed out twice.
    static std::atomic<IoObject> nextHandle{1};
    std::lock_guard lock(mutex_);
    IoObject handle = 0;
    do {
        handle = nextHandle.fetch_add(1, std::memory_order_relaxed);
    } while (handle == 0 || objects_.count(handle) != 0);
    objects_.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<const UsbRegistryOs::Service> UsbRegistryOs::FindService(IoObject service) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(service);
    // A shared pointer keeps the entry usable after the lock is dropped, even if its handle is
    // released meanwhile; iterator handles give null.
    return it == objects_.end() ? nullptr : it->second.service;
}

TSTATUS UsbRegistryOs::GetMatchingServices(const MatchingDictionary& matching, IoObject& iterator) {
    auto entries = std::make_shared<Iterator>();
    const auto& cls = matching.registryClass();
    // Any other class yields an empty iterator and still reports success.
    if (cls == Keys::kDeviceClass || cls == Keys::kInterfaceClass) {
        for (auto& device : SnapshotDevices()) {
            if (cls == Keys::kDeviceClass) {
                if (Matches(device->properties, matching)) {
                    entries->entries.push_back(DeviceService(device));
                }
                continue;
            }
            // Interface entries come only from the active configuration, one per interface with
            // its first alternate setting; for an unconfigured device, configurationWithValue
            // gives an empty span.
            const uint8_t value = device->activeConfiguration;
            for (const auto& f : UsbDescriptors::ListInterfaces(
                     device->configurationWithValue(value), /*firstSettingOnly=*/true)) {
                auto service = std::make_shared<Service>();
                service->properties = InterfaceProperties(*device, f, value);
                if (Matches(service->properties, matching)) {
                    service->device = device;
                    service->interface = f;
                    entries->entries.push_back(std::move(service));
                }
            }
        }
    }
    // The entries hold their nodes by shared pointer, so they stay valid after later snapshots.
    iterator = Insert(Object{1, nullptr, std::move(entries)});
    return kIOReturnSuccess;
}

void UsbRegistryOs::IteratorReset(IoObject iterator) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(iterator);
    if (it != objects_.end() && it->second.iterator) {
        // Unknown and non-iterator handles are ignored; a reset replays the same entries, not a
        // fresh snapshot.
        it->second.iterator->next = 0;
    }
}

IoObject UsbRegistryOs::IteratorNext(IoObject iterator) {
    std::shared_ptr<const Service> service;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(iterator);
        if (it == objects_.end() || !it->second.iterator) {
            return 0;
        }
        auto& state = *it->second.iterator;
        if (state.next >= state.entries.size()) {
            return 0;
        }
        service = state.entries[state.next++];
    }
    // Insert takes mutex_ itself, so the lock scope ends first, because std::mutex is not
    // recursive. Each call makes a new handle with one reference, even for an entry returned
    // before, and the caller must Release it.
    return Insert(Object{1, std::move(service), nullptr});
}

TSTATUS UsbRegistryOs::Retain(IoObject object) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) {
        return kIOReturnBadArgument;
    }
    ++it->second.references;
    return kIOReturnSuccess;
}

TSTATUS UsbRegistryOs::Release(IoObject object) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) {
        return kIOReturnBadArgument;
    }
    // At zero the entry is erased and the handle becomes unknown to the lookups here.
    if (--it->second.references == 0) {
        objects_.erase(it);
    }
    return kIOReturnSuccess;
}

TSTATUS UsbRegistryOs::GetProperties(IoObject service, PropertyDictionary& properties) {
    auto entry = FindService(service);
    if (!entry) {
        return kIOReturnBadArgument;
    }
    // The copy is taken after the lock is released; the Service is const and kept alive by entry.
    properties = entry->properties;
    return kIOReturnSuccess;
}

std::vector<RegistryEntry> UsbRegistryOs::ListDevices() {
    std::vector<RegistryEntry> result;
    for (const auto& device : SnapshotDevices()) {
        result.push_back(RegistryEntry{device->key, device->properties});
    }
    return result;
}

void UsbRegistryOs::VisitDevices(
    const std::function<void(const std::string& key, const PropertyDictionary& properties)>&
        visit) {
    // No lock is held while visit runs, so the visitor may call back into this object.
    for (const auto& device : SnapshotDevices()) {
        visit(device->key, device->properties);
    }
}

TSTATUS UsbRegistryOs::CreateDeviceClient(IoObject service,
                                          std::unique_ptr<IUsbDeviceClient>& client) {
    // Cleared first so that the early failure below leaves it null.
    client.reset();
    auto entry = FindService(service);
    // Iterator handles (no service) and interface entries are rejected; only a device entry opens
    // a device client.
    if (!entry || entry->interface) {
        return kIOReturnBadArgument;
    }
    return OpenDevice(entry->device, client);
}

TSTATUS UsbRegistryOs::CreateInterfaceClient(IoObject service,
                                             std::unique_ptr<IUsbInterfaceClient>& client) {
    client.reset();
    auto entry = FindService(service);
    if (!entry || !entry->interface) {
        return kIOReturnBadArgument;
    }
    return OpenInterface(entry->device, *entry->interface, client);
}

size_t UsbRegistryOs::LiveObjectCount() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

IoObject UsbRegistryOs::NewInterfaceIterator(const std::shared_ptr<const UsbDeviceNode>& device,
                                             std::span<const uint8_t> configuration,
                                             const InterfaceRequest& request) {
    auto entries = std::make_shared<Iterator>();
    const uint8_t value = UsbDescriptors::ConfigurationValue(configuration);
    // With a don't-care alternate setting, each interface is listed once with its first setting; a
    // specific setting lists every setting so the filter can pick it.
    const bool firstOnly = request.bAlternateSetting == kUsbFindInterfaceDontCare;
    for (const auto& f : UsbDescriptors::ListInterfaces(configuration, firstOnly)) {
        if (Wanted(request.bInterfaceClass, f.bInterfaceClass) &&
            Wanted(request.bInterfaceSubClass, f.bInterfaceSubClass) &&
            Wanted(request.bInterfaceProtocol, f.bInterfaceProtocol) &&
            Wanted(request.bAlternateSetting, f.bAlternateSetting)) {
            auto service = std::make_shared<Service>();
            service->device = device;
            service->interface = f;
            service->properties = InterfaceProperties(*device, f, value);
            entries->entries.push_back(std::move(service));
        }
    }
    // The caller owns one reference even when nothing matched.
    return Insert(Object{1, nullptr, std::move(entries)});
}

IoObject UsbRegistryOs::NewDeviceHandle(const std::shared_ptr<const UsbDeviceNode>& device) {
    // Each call makes a new handle and Service, so two handles on one device are distinct entries.
    return Insert(Object{1, DeviceService(device), nullptr});
}

} // namespace Pellix
