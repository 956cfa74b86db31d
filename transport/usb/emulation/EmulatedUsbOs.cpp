/*
 * Implements the registry seam over the emulated bus. SnapshotDevices turns the bus's attached
 * slots into registry nodes and hands back the previous vector when nothing changed. OpenDevice
 * and OpenInterface wrap one shared OpenFile per slot in a device or interface client. Each of
 * these registry accesses first calls replugDue, so restarts that have come due are carried out
 * before the caller looks at the bus. File keeps a weak pointer per slot, so all clients of this
 * stack share one file and its claims, and the file closes when its last client drops it. Clients
 * hold the stack and the bus by shared pointer.
 */
#include "transport/usb/emulation/EmulatedUsbOs.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/KernelInterfaceRules.h"
#include "transport/usb/OpenRetry.h"
#include "transport/usb/UsbRegistryKeys.h"

#include <set>

namespace Pellix {

using namespace IOReturn;
using Bus = ORV::Emulation::EmulatedBus::Impl;
using OpenFile = Bus::OpenFile;
namespace Desc = UsbDescriptors;

namespace {

// Null for a node that is not an EmulatedDeviceNode; the open methods turn that into
// kIOReturnBadArgument.
std::shared_ptr<const EmulatedDeviceNode>
AsEmulated(const std::shared_ptr<const UsbDeviceNode>& n) {
    return std::dynamic_pointer_cast<const EmulatedDeviceNode>(n);
}

// The device client mirrors the Linux one (LinuxDeviceClient) over the bus's emulated
// kernel: the same claims before requests, the same shortcut for the active configuration.
class EmulatedDeviceClient final : public IUsbDeviceClient {
public:
    // Parses the slot's device descriptor once. When parsing fails, fields_ stays empty and every
    // descriptor-field getter answers kIOReturnError.
    EmulatedDeviceClient(std::shared_ptr<UsbRegistryOs> os, std::shared_ptr<Bus> bus,
                         std::shared_ptr<const EmulatedDeviceNode> node,
                         std::shared_ptr<OpenFile> file)
        : os_(std::move(os)), bus_(std::move(bus)), node_(std::move(node)), file_(std::move(file)),
          fields_(Desc::ParseDeviceDescriptor(node_->slot->deviceDescriptor)) {}
    // Releases this client's request claims and exclusive access; the shared OpenFile itself
    // closes only when its last holder lets it go.
    ~EmulatedDeviceClient() override { USBDeviceClose(); }

    // Idempotent: a second open while exclusive succeeds without asking the bus again. A failed
    // acquire leaves exclusive_ false, so a later open tries again.
    TSTATUS USBDeviceOpen() override {
        if (exclusive_) {
            return kIOReturnSuccess;
        }
        TSTATUS status = bus_->acquireExclusive(node_->slot);
        exclusive_ = status == kIOReturnSuccess;
        return status;
    }
    // Releases only the claims this client made for requests (claimed_), not the explicit claims
    // an interface client holds on the same file. Always answers success.
    TSTATUS USBDeviceClose() override {
        for (uint8_t interface : claimed_) {
            bus_->releaseInterface(*file_, interface);
        }
        claimed_.clear();
        if (exclusive_) {
            bus_->releaseExclusive(node_->slot);
            exclusive_ = false;
        }
        return kIOReturnSuccess;
    }

    TSTATUS GetDeviceVendor(uint16_t& v) override { return Field(v, &Fields::idVendor); }
    TSTATUS GetDeviceProduct(uint16_t& v) override { return Field(v, &Fields::idProduct); }
    TSTATUS GetDeviceReleaseNumber(uint16_t& v) override { return Field(v, &Fields::bcdDevice); }
    TSTATUS GetNumberOfConfigurations(uint8_t& v) override {
        return Field(v, &Fields::bNumConfigurations);
    }
    TSTATUS USBGetManufacturerStringIndex(uint8_t& v) override {
        return Field(v, &Fields::iManufacturer);
    }
    TSTATUS USBGetProductStringIndex(uint8_t& v) override { return Field(v, &Fields::iProduct); }
    TSTATUS USBGetSerialNumberStringIndex(uint8_t& v) override {
        return Field(v, &Fields::iSerialNumber);
    }
    // Speed and location come from the properties copied into the node at snapshot time; a missing
    // key answers kIOReturnError.
    TSTATUS GetDeviceSpeed(uint8_t& speed) override {
        return Property(speed, node_->properties.uint8(RegistryKeys::kDeviceSpeed));
    }
    TSTATUS GetLocationID(uint32_t& location) override {
        return Property(location, node_->properties.uint32(RegistryKeys::kLocationId));
    }

    // Only index 0 exists, because a node holds at most one, normalised, configuration. An
    // unusable (empty) one answers kIOReturnBadArgument and leaves descriptor null.
    TSTATUS GetConfigurationDescriptorPtr(uint8_t index, const uint8_t*& descriptor) override {
        descriptor = nullptr;
        const auto& configuration = node_->slot->configuration;
        if (index != 0 || configuration.empty()) {
            return kIOReturnBadArgument;
        }
        descriptor = configuration.data();
        return kIOReturnSuccess;
    }
    TSTATUS GetConfiguration(uint8_t& value) override {
        value = bus_->currentConfiguration(node_->slot);
        return kIOReturnSuccess;
    }
    TSTATUS SetConfiguration(uint8_t value) override {
        // The kernel refuses SET_CONFIGURATION while a driver holds an interface, also for
        // the active configuration: selecting that one changes nothing and sends nothing.
        if (bus_->currentConfiguration(node_->slot) == value) {
            // No request goes out, but a device that has left still answers kIOReturnNoDevice
            // rather than success.
            return bus_->isAttached(node_->slot) ? kIOReturnSuccess : kIOReturnNoDevice;
        }
        return bus_->setConfiguration(*file_, value);
    }
    // While the device is unconfigured (value 0), the iterator gets an empty span and so lists no
    // interfaces.
    TSTATUS CreateInterfaceIterator(const InterfaceRequest& request, IoObject& iterator) override {
        std::span<const uint8_t> configuration;
        if (bus_->currentConfiguration(node_->slot) != 0) {
            configuration = node_->slot->configuration;
        }
        iterator = os_->NewInterfaceIterator(node_, configuration, request);
        return kIOReturnSuccess;
    }
    TSTATUS DeviceRequestTO(DeviceRequest& request) override {
        // wLenDone is cleared first, so a request refused before the transfer reports nothing
        // moved. A non-zero length needs a buffer.
        request.wLenDone = 0;
        if (request.wLength != 0 && request.data == nullptr) {
            return kIOReturnBadArgument;
        }
        // When the recipient and wIndex name an interface that the kernel claims by itself, this
        // file claims it first, so the bus's rules find it held.
        if (auto interface = KernelInterfaceRules::ImplicitlyClaimedInterface(request.bmRequestType,
                                                                              request.wIndex)) {
            ClaimForRequest(*interface);
        }
        return bus_->transfer(*file_, request);
    }
    TSTATUS GetInterfaceDriver(uint8_t interfaceNumber, std::string& driver) override {
        driver = bus_->interfaceDriver(node_->slot, interfaceNumber);
        return kIOReturnSuccess;
    }
    TSTATUS GetAudioDriverSampleRate(uint32_t& hertz) override {
        return bus_->audioStreamRate(node_->slot, hertz);
    }

private:
    using Fields = Desc::DeviceDescriptorFields;

    // Copies one member through a pointer to member; for example, Field(v, &Fields::idVendor)
    // copies fields_->idVendor into v.
    template <typename T> TSTATUS Field(T& out, T Fields::*member) {
        if (!fields_) {
            return kIOReturnError;
        }
        out = (*fields_).*member;
        return kIOReturnSuccess;
    }
    // A property missing from the node's dictionary is an error, not a zero.
    template <typename T> static TSTATUS Property(T& out, std::optional<T> value) {
        if (!value) {
            return kIOReturnError;
        }
        out = *value;
        return kIOReturnSuccess;
    }

    // Claims each interface at most once per client. Only an interface listed in the active
    // configuration that KernelInterfaceRules marks as claimed before requests is claimed; a
    // request to any other interface goes to the bus unclaimed.
    void ClaimForRequest(uint8_t interface) {
        if (claimed_.count(interface) != 0) {
            return;
        }
        std::span<const uint8_t> configuration;
        if (bus_->currentConfiguration(node_->slot) != 0) {
            configuration = node_->slot->configuration;
        }
        for (const auto& f : Desc::ListInterfaces(configuration, true)) {
            if (f.bInterfaceNumber == interface &&
                KernelInterfaceRules::IsClaimedBeforeRequests(f)) {
                // A failed claim is no failure here: the kernel then decides on the request.
                if (bus_->claimInterface(*file_, interface) == kIOReturnSuccess) {
                    claimed_.insert(interface);
                }
                return;
            }
        }
    }

    std::shared_ptr<UsbRegistryOs> os_;
    std::shared_ptr<Bus> bus_;
    std::shared_ptr<const EmulatedDeviceNode> node_;
    std::shared_ptr<OpenFile> file_;
    std::optional<Fields> fields_;
    std::set<uint8_t> claimed_;
    bool exclusive_ = false;
};

// One interface on the shared open file. USBInterfaceOpen claims it explicitly with the bus, and
// close releases that claim once; the interface fields are copied at construction.
class EmulatedInterfaceClient final : public IUsbInterfaceClient {
public:
    EmulatedInterfaceClient(std::shared_ptr<UsbRegistryOs> os, std::shared_ptr<Bus> bus,
                            std::shared_ptr<const EmulatedDeviceNode> node,
                            std::shared_ptr<OpenFile> file, const Desc::InterfaceFields& fields)
        : os_(std::move(os)), bus_(std::move(bus)), node_(std::move(node)), file_(std::move(file)),
          fields_(fields) {}
    ~EmulatedInterfaceClient() override { USBInterfaceClose(); }

    TSTATUS USBInterfaceOpen() override {
        if (claimed_) {
            return kIOReturnSuccess;
        }
        TSTATUS status = bus_->claimInterface(*file_, fields_.bInterfaceNumber);
        claimed_ = status == kIOReturnSuccess;
        return status;
    }
    TSTATUS USBInterfaceClose() override {
        if (claimed_) {
            bus_->releaseInterface(*file_, fields_.bInterfaceNumber);
            claimed_ = false;
        }
        return kIOReturnSuccess;
    }
    TSTATUS GetInterfaceClass(uint8_t& v) override {
        v = fields_.bInterfaceClass;
        return kIOReturnSuccess;
    }
    TSTATUS GetInterfaceSubClass(uint8_t& v) override {
        v = fields_.bInterfaceSubClass;
        return kIOReturnSuccess;
    }
    TSTATUS GetInterfaceNumber(uint8_t& v) override {
        v = fields_.bInterfaceNumber;
        return kIOReturnSuccess;
    }
    // A new handle on the same node; it does not share this client's claim.
    TSTATUS GetDevice(IoObject& device) override {
        device = os_->NewDeviceHandle(node_);
        return kIOReturnSuccess;
    }
    TSTATUS SetAlternateInterface(uint8_t alternateSetting) override {
        // As the Linux client: libusb selects settings only on an interface it claimed.
        if (TSTATUS status = USBInterfaceOpen(); status != kIOReturnSuccess) {
            return status;
        }
        // The claim made just above stays after the setting changes, until USBInterfaceClose or
        // destruction.
        return bus_->setAlternateSetting(*file_, fields_.bInterfaceNumber, alternateSetting);
    }

private:
    std::shared_ptr<UsbRegistryOs> os_;
    std::shared_ptr<Bus> bus_;
    std::shared_ptr<const EmulatedDeviceNode> node_;
    std::shared_ptr<OpenFile> file_;
    Desc::InterfaceFields fields_;
    bool claimed_ = false;
};

} // namespace

// The stack must be owned by a shared_ptr, because the open methods hand clients
// shared_from_this().
std::shared_ptr<EmulatedUsbOs> EmulatedUsbOs::Create(std::shared_ptr<Bus> bus) {
    return std::make_shared<EmulatedUsbOs>(std::move(bus));
}

EmulatedUsbOs::EmulatedUsbOs(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

std::unique_ptr<IUsbRegistryMonitor> EmulatedUsbOs::CreateDeviceMonitor() {
    return bus_->createMonitor();
}

// Carries out due restarts, then compares the bus's devices with the last snapshot, slot by slot
// and by active configuration.
std::vector<std::shared_ptr<const UsbDeviceNode>> EmulatedUsbOs::SnapshotDevices() {
    bus_->replugDue();
    const auto devices = bus_->attached();
    std::lock_guard lock(nodesMutex_);
    // Same devices in the same state as last time: hand out the same nodes.
    bool same = devices.size() == nodes_.size();
    for (size_t i = 0; same && i < devices.size(); ++i) {
        // The static_cast holds because nodes_ is only ever filled below, with EmulatedDeviceNode
        // objects.
        const auto& node = static_cast<const EmulatedDeviceNode&>(*nodes_[i]);
        same = node.slot == devices[i].slot &&
               node.activeConfiguration == devices[i].currentConfiguration;
    }
    if (same) {
        // The same node objects are handed out again, so a snapshot without change gives identical
        // pointers.
        return nodes_;
    }
    std::vector<std::shared_ptr<const UsbDeviceNode>> nodes;
    nodes.reserve(devices.size());
    for (const auto& attached : devices) {
        auto node = std::make_shared<EmulatedDeviceNode>();
        node->slot = attached.slot;
        node->key = attached.slot->key;
        node->properties = attached.slot->properties;
        node->descriptors.device = attached.slot->deviceDescriptor;
        // An unusable (empty) configuration is left out, so configurations holds zero or one
        // entry.
        if (!attached.slot->configuration.empty()) {
            node->descriptors.configurations.push_back(attached.slot->configuration);
        }
        node->activeConfiguration = attached.currentConfiguration;
        nodes.push_back(std::move(node));
    }
    nodes_ = nodes;
    return nodes;
}

// Keyed by the slot's address. The map holds weak pointers, so an entry outlives its file only
// until it is pruned below.
TSTATUS EmulatedUsbOs::File(const std::shared_ptr<const EmulatedDeviceNode>& node,
                            std::shared_ptr<OpenFile>& file) {
    const Bus::Slot* key = node->slot.get();
    {
        std::lock_guard lock(filesMutex_);
        if (auto existing = files_[key].lock()) {
            // Reusing a live file still counts an open with the bus. That open fails, as opening
            // the node would, when the device is gone or access is not permitted.
            if (TSTATUS status = bus_->countOpen(node->slot); status != kIOReturnSuccess) {
                return status;
            }
            file = std::move(existing);
            return kIOReturnSuccess;
        }
    }
    // As on Linux: right after an arrival the node may not be open to us yet (udev is still
    // applying its permissions), so the open is retried for a short while.
    const auto clock = ORV::Support::processClock();
    // A device counts as recent while under 3 s have passed since it was plugged. Opened 1 s after
    // plugging, it retries for up to 1000 ms in 20 ms steps; opened 5 s after, the retry budget is
    // zero.
    const bool recent = clock->now() - node->slot->pluggedAt < kRecentArrivalWindow;
    std::shared_ptr<OpenFile> opened;
    // Only kIOReturnNotPrivileged is treated as transient; any other failure ends the retry with
    // that status.
    TSTATUS status = RetryWhileTransient(
        *clock, recent ? kOpenRetryBudget : ORV::Support::Clock::Duration::zero(), kOpenRetryStep,
        [&] { return bus_->openFile(node->slot, opened); },
        [](TSTATUS s) { return s == kIOReturnNotPrivileged; });
    if (status != kIOReturnSuccess) {
        return status;
    }
    std::lock_guard lock(filesMutex_);
    // filesMutex_ was released while opening, so another thread may have stored a file meanwhile.
    // The one already stored wins, and the freshly opened file is destroyed when opened goes out
    // of scope, which releases what it held.
    if (auto existing = files_[key].lock()) {
        file = std::move(existing);
    } else {
        files_[key] = opened;
        file = std::move(opened);
    }
    // Prunes entries whose file has closed, so slots that left do not pile up in the map.
    for (auto it = files_.begin(); it != files_.end();) {
        it = it->second.expired() ? files_.erase(it) : std::next(it);
    }
    return kIOReturnSuccess;
}

TSTATUS EmulatedUsbOs::OpenDevice(const std::shared_ptr<const UsbDeviceNode>& device,
                                  std::unique_ptr<IUsbDeviceClient>& client) {
    auto node = AsEmulated(device);
    if (!node) {
        return kIOReturnBadArgument;
    }
    // Due restarts run before the open, so File works on the bus's current state.
    bus_->replugDue();
    std::shared_ptr<OpenFile> file;
    if (TSTATUS status = File(node, file); status != kIOReturnSuccess) {
        return status;
    }
    // The client keeps this stack alive through shared_from_this, so the stack must come from
    // Create.
    client =
        std::make_unique<EmulatedDeviceClient>(shared_from_this(), bus_, node, std::move(file));
    return kIOReturnSuccess;
}

// Follows the same path as OpenDevice. The interface is not claimed here but at USBInterfaceOpen
// or SetAlternateInterface.
TSTATUS EmulatedUsbOs::OpenInterface(const std::shared_ptr<const UsbDeviceNode>& device,
                                     const Desc::InterfaceFields& interface,
                                     std::unique_ptr<IUsbInterfaceClient>& client) {
    auto node = AsEmulated(device);
    if (!node) {
        return kIOReturnBadArgument;
    }
    bus_->replugDue();
    std::shared_ptr<OpenFile> file;
    if (TSTATUS status = File(node, file); status != kIOReturnSuccess) {
        return status;
    }
    client = std::make_unique<EmulatedInterfaceClient>(shared_from_this(), bus_, node,
                                                       std::move(file), interface);
    return kIOReturnSuccess;
}

} // namespace Pellix
