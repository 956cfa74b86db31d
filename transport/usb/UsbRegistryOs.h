#pragma once

#include "transport/usb/IUsbOs.h"
#include "transport/usb/UsbDescriptors.h"

#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace Pellix {

// One attached device as a platform reports it: a snapshot, immutable once built. A
// platform derives from it to keep what it needs to open the device again.
struct UsbDeviceNode {
    virtual ~UsbDeviceNode() = default;

    std::string key;               // RegistryEntry::key
    PropertyDictionary properties; // device properties (UsbRegistryKeys.h)
    UsbDescriptors::DescriptorBlob descriptors;
    uint8_t activeConfiguration = 0; // bConfigurationValue at the snapshot; 0 = unconfigured

    // The configuration set whose bConfigurationValue is `value`; empty when none.
    std::span<const uint8_t> configurationWithValue(uint8_t value) const;
};

// The registry half of IUsbOs, shared by the platform implementations: object handles with
// reference counts, iterators over snapshots, matching on class and numeric keys, property
// copies, and interface entries derived from each device's active configuration (as the
// registry of a configured device holds them). A platform supplies device snapshots and
// opens clients; everything else is here.
class UsbRegistryOs : public IUsbOs, public std::enable_shared_from_this<UsbRegistryOs> {
public:
    TSTATUS GetMatchingServices(const MatchingDictionary& matching, IoObject& iterator) override;
    void IteratorReset(IoObject iterator) override;
    IoObject IteratorNext(IoObject iterator) override;
    TSTATUS Retain(IoObject object) override;
    TSTATUS Release(IoObject object) override;
    TSTATUS GetProperties(IoObject service, PropertyDictionary& properties) override;
    std::vector<RegistryEntry> ListDevices() override;
    void VisitDevices(
        const std::function<void(const std::string& key, const PropertyDictionary& properties)>&
            visit) override;
    TSTATUS CreateDeviceClient(IoObject service,
                               std::unique_ptr<IUsbDeviceClient>& client) override;
    TSTATUS CreateInterfaceClient(IoObject service,
                                  std::unique_ptr<IUsbInterfaceClient>& client) override;

    // Handles that are still retained. Tests compare it before and after a walk to prove
    // that every path releases what it took.
    size_t LiveObjectCount() const;

    // For clients: a retained iterator over the interface entries of `device` in the given
    // configuration set that match `request`; a retained handle on the device entry.
    IoObject NewInterfaceIterator(const std::shared_ptr<const UsbDeviceNode>& device,
                                  std::span<const uint8_t> configuration,
                                  const InterfaceRequest& request);
    IoObject NewDeviceHandle(const std::shared_ptr<const UsbDeviceNode>& device);

protected:
    // The attached devices now, in registry order. May block briefly on the registry.
    virtual std::vector<std::shared_ptr<const UsbDeviceNode>> SnapshotDevices() = 0;
    virtual TSTATUS OpenDevice(const std::shared_ptr<const UsbDeviceNode>& device,
                               std::unique_ptr<IUsbDeviceClient>& client) = 0;
    virtual TSTATUS OpenInterface(const std::shared_ptr<const UsbDeviceNode>& device,
                                  const UsbDescriptors::InterfaceFields& interface,
                                  std::unique_ptr<IUsbInterfaceClient>& client) = 0;

    // The properties of an interface entry of `device`.
    static PropertyDictionary InterfaceProperties(const UsbDeviceNode& device,
                                                  const UsbDescriptors::InterfaceFields& fields,
                                                  uint8_t configurationValue);

private:
    struct Service {
        std::shared_ptr<const UsbDeviceNode> device;
        std::optional<UsbDescriptors::InterfaceFields> interface;
        PropertyDictionary properties;
    };
    struct Iterator {
        std::vector<std::shared_ptr<const Service>> entries;
        size_t next = 0;
    };
    struct Object {
        uint32_t references = 1;
        std::shared_ptr<const Service> service;
        std::shared_ptr<Iterator> iterator;
    };

    IoObject Insert(Object object);
    std::shared_ptr<const Service> FindService(IoObject service) const;
    static std::shared_ptr<const Service>
    DeviceService(std::shared_ptr<const UsbDeviceNode> device);

    mutable std::mutex mutex_;
    std::unordered_map<IoObject, Object> objects_;
};

} // namespace Pellix
