#pragma once

#include "support/IOReturnCodes.h"
#include "transport/usb/MatchingDictionary.h"
#include "transport/usb/PropertyDictionary.h"

#include <VexaAPI/TStatus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The operating-system seam under the USB access layer.
//
// Everything the USB access layer, the hot-plug detector and the DFU code need from the
// platform's USB stack goes through the interfaces in this file; nothing above them knows
// which stack it runs on. The operations have the shape of a registry-based stack (a
// registry of device and interface entries, reference-counted object handles, iterators,
// property dictionaries, user clients with timed device requests) because that is the shape
// the access layer was written for. Two implementations exist:
//
//   LinuxUsbOs     libudev for the registry (listing, properties, monitor; nothing is
//                  opened) and libusb-1.0 for device access. The default.
//   EmulatedUsbOs  an in-process bus of emulated devices, for tests, `vexactl --emulate`
//                  and hosts that test without hardware.
//
// One implementation is active per process (UsbOsInstaller.h). Porting to another
// platform means writing one more implementation of IUsbOs and its three client types;
// the notes on each operation below say when it is called, whether it may block and what
// it answers on failure.
//
// Statuses: 0 is success. Failures are the stack's own return codes, in the numbering of
// support/IOReturnCodes.h (an implementation maps its native errors onto the nearest code:
// kIOReturnNoDevice for a device that left, kIOReturnNotPrivileged for missing permission,
// kIOUSBPipeStalled for a stalled request, kIOUSBTransactionTimeout for a request that
// timed out, kIOReturnBusy for a resource held elsewhere, kIOReturnBadArgument for a handle
// or argument the stack does not know, ...). An implementation never throws.
//
// Threads: IUsbOs is called from any thread at once (the host thread, the detector thread,
// the DFU worker) and locks what it shares. A client object (device, interface, monitor) is
// used by one thread at a time, except IUsbRegistryMonitor::Stop.
namespace Pellix {

// A handle on a registry object (a service: device or interface entry; or an iterator).
// 0 is no object. Handles are reference-counted: every operation that returns a handle
// returns it retained for the caller, who releases it once.
using IoObject = uint32_t;

// Wildcard of InterfaceRequest.
inline constexpr uint16_t kUsbFindInterfaceDontCare = 0xFFFF;

// Which interfaces of a device an interface iterator yields.
struct InterfaceRequest {
    uint16_t bInterfaceClass = kUsbFindInterfaceDontCare;
    uint16_t bInterfaceSubClass = kUsbFindInterfaceDontCare;
    uint16_t bInterfaceProtocol = kUsbFindInterfaceDontCare;
    uint16_t bAlternateSetting = kUsbFindInterfaceDontCare;
};

// One control transfer on the default pipe. `data` holds wLength bytes: the data stage of
// an OUT request, or room for the reply of an IN request.
struct DeviceRequest {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    void* data = nullptr;
    uint32_t noDataTimeoutMs = 0;     // longest wait for the device to start answering
    uint32_t completionTimeoutMs = 0; // longest wait for the whole transfer
    uint32_t wLenDone = 0;            // out: bytes moved in the data stage
};

// A user client on a USB device: what the access layer's UsbDevice drives.
// Created by IUsbOs::CreateDeviceClient; destroying it closes whatever it opened.
class IUsbDeviceClient {
public:
    virtual ~IUsbDeviceClient() = default;

    // Exclusive access for this client. Called only when the caller asked for exclusive
    // access; requests work without it. Fails with kIOReturnExclusiveAccess when another
    // client holds the device exclusively. Does not block.
    virtual TSTATUS USBDeviceOpen() = 0;
    // Ends exclusive access (if held) and releases every interface claim the client made.
    // Always succeeds for an open client. Does not block on the device.
    virtual TSTATUS USBDeviceClose() = 0;

    // Fields of the device descriptor. Served from what the stack read at enumeration:
    // no device traffic, never blocks. Fails (kIOReturnError) only when the device
    // descriptor the stack holds is unusable.
    virtual TSTATUS GetDeviceVendor(uint16_t& vendor) = 0;
    virtual TSTATUS GetDeviceProduct(uint16_t& product) = 0;
    virtual TSTATUS GetDeviceReleaseNumber(uint16_t& bcdDevice) = 0;
    virtual TSTATUS GetNumberOfConfigurations(uint8_t& count) = 0;
    virtual TSTATUS USBGetManufacturerStringIndex(uint8_t& index) = 0;
    virtual TSTATUS USBGetProductStringIndex(uint8_t& index) = 0;
    virtual TSTATUS USBGetSerialNumberStringIndex(uint8_t& index) = 0;
    // 0 low, 1 full, 2 high, 3 super speed (4 super speed plus). No device traffic.
    virtual TSTATUS GetDeviceSpeed(uint8_t& speed) = 0;
    // Bus number in the top byte, then the port path one nibble per hub level; the same
    // for a physical port across re-enumerations. No device traffic.
    virtual TSTATUS GetLocationID(uint32_t& locationId) = 0;

    // The configuration descriptor at `index` (0-based), wTotalLength bytes; the memory
    // belongs to the client and stays valid until the client is destroyed. wTotalLength is
    // never larger than the bytes behind the pointer, whatever the device sent. An index
    // past the last configuration fails with kIOReturnBadArgument. No device traffic.
    virtual TSTATUS GetConfigurationDescriptorPtr(uint8_t index, const uint8_t*& descriptor) = 0;
    // bConfigurationValue of the active configuration (0 = unconfigured). No device traffic.
    virtual TSTATUS GetConfiguration(uint8_t& configurationValue) = 0;
    // Selects a configuration. Sends SET_CONFIGURATION unless the value is the active
    // configuration already (then nothing happens); may block up to about a second.
    virtual TSTATUS SetConfiguration(uint8_t configurationValue) = 0;

    // An iterator (see IUsbOs::IteratorNext) over the interface entries of the active
    // configuration that match the request, in interface-number order. Does not block.
    virtual TSTATUS CreateInterfaceIterator(const InterfaceRequest& request,
                                            IoObject& iterator) = 0;

    // A control transfer on the default pipe. Blocks until the device answers or the
    // timeout passes (a zero timeout means the stack's default). Requests addressed to a
    // vendor-specific or DFU interface claim that interface first when the platform needs
    // it; audio interfaces are never taken from their kernel driver. On success wLenDone
    // holds the bytes moved (an IN reply longer than wLength is cut, a shorter one is
    // success unless the stack reports underruns). Failures: kIOUSBPipeStalled,
    // kIOUSBTransactionTimeout, kIOReturnNoDevice, kIOReturnNotPrivileged, kIOReturnBusy,
    // kIOReturnOverrun, kIOReturnUnderrun, kIOReturnBadArgument (data null with wLength).
    virtual TSTATUS DeviceRequestTO(DeviceRequest& request) = 0;

    // The kernel driver bound to interface `interfaceNumber` of the active configuration
    // ("snd-usb-audio" for the audio interfaces on Linux, "usbfs" for an interface that a
    // program claimed); empty when none is. A bound driver other than usbfs owns the
    // interface: claims of it and class requests to it fail. No device traffic.
    virtual TSTATUS GetInterfaceDriver(uint8_t interfaceNumber, std::string& driver) {
        (void)interfaceNumber;
        driver.clear();
        return IOReturn::kIOReturnSuccess;
    }
    // The sample rate, in hertz, of the stream that the kernel's audio driver runs on this
    // device (the driver owns the audio interfaces, so it sets the clock, not a program).
    // kIOReturnNotFound when the driver has no sound card for the device,
    // kIOReturnNotReady when no stream runs (the rate is then unknown),
    // kIOReturnUnsupported where the platform cannot tell. No device traffic.
    virtual TSTATUS GetAudioDriverSampleRate(uint32_t& hertz) {
        hertz = 0;
        return IOReturn::kIOReturnUnsupported;
    }
};

// A user client on one USB interface: what the access layer's UsbInterface drives.
class IUsbInterfaceClient {
public:
    virtual ~IUsbInterfaceClient() = default;

    // Takes the interface for this client: on Linux, claims it (never detaching a kernel
    // driver; an interface a driver owns fails with kIOReturnBusy). Does not block.
    virtual TSTATUS USBInterfaceOpen() = 0;
    // Releases what USBInterfaceOpen took. Always succeeds for an open client.
    virtual TSTATUS USBInterfaceClose() = 0;

    // Fields of the interface descriptor (alternate setting 0). No device traffic.
    virtual TSTATUS GetInterfaceClass(uint8_t& interfaceClass) = 0;
    virtual TSTATUS GetInterfaceSubClass(uint8_t& interfaceSubClass) = 0;
    virtual TSTATUS GetInterfaceNumber(uint8_t& interfaceNumber) = 0;
    // The device entry the interface belongs to, retained for the caller. Does not block.
    virtual TSTATUS GetDevice(IoObject& device) = 0;
    // Selects an alternate setting. Sends SET_INTERFACE; may block up to about a second.
    virtual TSTATUS SetAlternateInterface(uint8_t alternateSetting) = 0;
};

// A registry entry as listings and hot-plug events report it.
struct RegistryEntry {
    // Stable while the device stays attached and unique among attached devices (the sysfs
    // path on Linux). A removal carries the key its arrival carried.
    std::string key;
    PropertyDictionary properties;
};

struct RegistryEvent {
    enum class Kind { Arrived, Removed };
    Kind kind = Kind::Arrived;
    // Arrivals carry every device property; removals carry the key and whatever the
    // platform still reports (the device is gone: keep what the arrival said).
    RegistryEntry entry;
};

// Arrivals and removals of USB devices (registry class "IOUSBDevice"), for the hot-plug
// detector thread. Events that happen after creation are queued until taken.
class IUsbRegistryMonitor {
public:
    virtual ~IUsbRegistryMonitor() = default;

    // Blocks until at least one event is queued, Stop() was called or `timeoutMs` passed
    // (negative: no time limit). Appends the queued events in order. Returns false once
    // the monitor is stopped, true otherwise (also on a time-out with no event).
    virtual bool WaitForEvents(std::vector<RegistryEvent>& events, int timeoutMs) = 0;
    // Wakes a waiting WaitForEvents and makes every later call return false at once.
    // Thread-safe; may be called from any thread, also more than once.
    virtual void Stop() = 0;
};

class IUsbOs {
public:
    virtual ~IUsbOs() = default;

    // --- Registry ---

    // All entries that match: an iterator handle, retained for the caller. The entries are
    // a snapshot of the registry at this call. Reads the registry (sysfs on Linux) and may
    // block briefly; never opens a device. Fails with kIOReturnNoResources when the
    // registry cannot be read; an unknown class yields an empty iterator.
    virtual TSTATUS GetMatchingServices(const MatchingDictionary& matching, IoObject& iterator) = 0;
    // Moves the iterator back to its first entry.
    virtual void IteratorReset(IoObject iterator) = 0;
    // The next entry of the iterator, retained for the caller; 0 at the end (and for a
    // handle that is no iterator).
    virtual IoObject IteratorNext(IoObject iterator) = 0;
    // Reference counting of any handle. kIOReturnBadArgument for a handle the stack does
    // not know (0, already released to zero, or of another implementation).
    virtual TSTATUS Retain(IoObject object) = 0;
    virtual TSTATUS Release(IoObject object) = 0;
    // A copy of the entry's properties. Does not block on the device (the device may have
    // left: the properties are those it had). kIOReturnBadArgument for no service.
    virtual TSTATUS GetProperties(IoObject service, PropertyDictionary& properties) = 0;

    // Every attached device with its key and properties, in registry order. The hot-plug
    // detector lists with this right after it creates its monitor (so that nothing is
    // missed; an entry may then also arrive as an event: deduplicate by key).
    virtual std::vector<RegistryEntry> ListDevices() = 0;
    // The same walk for a caller that only looks: `visit` sees each entry's key and
    // properties, which implementations need not copy (an idle device-list refresh runs
    // it every few hundred milliseconds).
    virtual void VisitDevices(
        const std::function<void(const std::string& key, const PropertyDictionary& properties)>&
            visit) {
        for (const RegistryEntry& entry : ListDevices()) {
            visit(entry.key, entry.properties);
        }
    }
    // A monitor of device arrivals and removals; null when the platform cannot watch
    // (the detector then reports only what it listed).
    virtual std::unique_ptr<IUsbRegistryMonitor> CreateDeviceMonitor() = 0;

    // --- User clients ---

    // A client on a device entry. Opens the device node (Linux: libusb_open) without
    // taking it exclusively; right after an arrival it retries for a short, bounded time
    // while the platform is still setting the device up (permissions). May block that long.
    // kIOReturnBadArgument when the service is no device entry, kIOReturnNoDevice when the
    // device is gone, kIOReturnNotPrivileged without permission.
    virtual TSTATUS CreateDeviceClient(IoObject service,
                                       std::unique_ptr<IUsbDeviceClient>& client) = 0;
    // A client on an interface entry; the same rules. The interface is not claimed yet.
    virtual TSTATUS CreateInterfaceClient(IoObject service,
                                          std::unique_ptr<IUsbInterfaceClient>& client) = 0;
};

} // namespace Pellix
