/*
 * Implements the device backend over a USB access layer: listing matching devices, opening one by
 * its identity, parsing its configuration descriptor, issuing control transfers, handling the
 * sample rate, and driving firmware downloads and DFU resets. One process-wide scope, created once
 * and guarded by scopeMutex, is shared by enumerate() and open(). Because open() searches only the
 * devices of the scope's most recent enumeration, enumerate() has to have run first. Opening fills
 * descriptor-derived fields (vendor and DFU interfaces, clock-source ID, UAC1 flag) that pick the
 * message protocol and steer later requests, and close() resets them. Transfer and open failures
 * are reported as USBBackendException.
 */
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>

#include "firmware/FirmwareTargetMatch.h"
#include "firmware/dfu/DfuDriverApi.h"
#include "support/Clock.h"
#include "support/IOReturnCodes.h"
#include "transport/PellixMacScope.h"
#include "transport/usb/KernelInterfaceRules.h"
#include "transport/usb/TbUsbVidPidList.h"
#include "transport/usb/UsbDevice.h"

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDeviceIOKitExplorer.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

namespace ORV {

namespace {

using Exceptions::USBBackendException;

// Descriptor type, class, subclass and protocol codes that the configuration walk matches against.
constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kClassSpecificInterface = 0x24;
constexpr uint8_t kClockSourceSubtype = 0x0A;
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControlSubclass = 0x01;
constexpr uint8_t kAudioClass2Protocol = 0x20;
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr uint8_t kApplicationSpecificClass = 0xFE;
constexpr uint8_t kDfuSubclass = 0x01;
constexpr uint8_t kLegacyVendorSubclassMin = 0xF0;
constexpr size_t kInterfaceDescriptorSize = 9;
constexpr size_t kDfuFunctionalSize = 9;
constexpr uint8_t kFullSpeed = 1;
constexpr uint8_t kUnknownSpeed = 0xFF;

// Request codes and the control selector used by the sample-rate and restart requests.
constexpr uint8_t kRequestCur = 0x01;
constexpr uint16_t kSamplingFrequencyControl = 0x0100;
constexpr uint8_t kDfuDetach = 0x00;
constexpr uint8_t kVendorRestartIntoDfu = 0xF2;
constexpr uint8_t kVendorRestartIntoApplication = 0xF3;
constexpr uint32_t kStringBufferSize = 128;

// A string descriptor as text. Index 0 means the device has no such string: reading
// descriptor 0 would return the language table, so it is reported as empty instead.
bool readString(Pellix::UsbDevice& device, uint8_t index, std::string& out) {
    if (index == 0) {
        out.clear();
        return true;
    }
    // The buffer is zero-filled, so the text stays terminated wherever the returned string ends
    // short of the buffer.
    char buffer[kStringBufferSize] = {};
    if (device.GetUsbStringDescriptorString(index, OrvaneDevicePellixMacBackend::kEnglishUs, buffer,
                                            sizeof(buffer)) != Pellix::TSTATUS_SUCCESS) {
        return false;
    }
    out = buffer;
    return true;
}

// How an identity is read: for the device listing, or to recognise a device at open.
enum class IdentityRead { Listing, Open };

// The identity of an open device: vendor, product and serial string. The listing also checks
// the release number and leaves out devices without a serial-number string: the registry
// listing behind detect() never shows them, so a device object built for one would be
// reported as gone by every refresh of the device manager.
std::optional<OrvaneDeviceID> readIdentity(Pellix::UsbDevice& device, IdentityRead purpose) {
    // For Open, the release-number read is skipped and a serial index of 0 is accepted, giving an
    // empty serial. The listing rejects such devices.
    const bool listing = purpose == IdentityRead::Listing;
    OrvaneDeviceID id;
    uint16_t release = 0;
    uint8_t serialIndex = 0;
    // The short-circuit stops at the first failed query, and the device is dropped from the
    // result.
    if (device.GetDeviceProduct(id.pid) != Pellix::TSTATUS_SUCCESS ||
        device.GetDeviceVendor(id.vid) != Pellix::TSTATUS_SUCCESS ||
        (listing && device.GetDeviceReleaseNumber(release) != Pellix::TSTATUS_SUCCESS) ||
        device.USBGetSerialNumberStringIndex(serialIndex) != Pellix::TSTATUS_SUCCESS ||
        (listing && serialIndex == 0) || !readString(device, serialIndex, id.serialNumber)) {
        return std::nullopt;
    }
    return id;
}

} // namespace

// The scope and its mutex are static, so every backend instance shares one device listing.
std::unique_ptr<PellixMacScope> OrvaneDevicePellixMacBackend::scope;
std::mutex OrvaneDevicePellixMacBackend::scopeMutex;

// Copies a (vendor, product) pair into the DFU engine's filter entry.
OrvaneDevicePellixMacBackend::tagDfuVidPid
OrvaneDevicePellixMacBackend::transformVIDPIDPair(std::pair<uint16_t, uint16_t> vidPid) {
    return tagDfuVidPid{vidPid.first, vidPid.second};
}

// Constructing any backend makes sure the shared scope exists before enumerate() or open() uses
// it.
OrvaneDevicePellixMacBackend::OrvaneDevicePellixMacBackend()
    : device_(std::make_unique<Pellix::UsbDevice>()) {
    sharedScope();
}

// Closing in the destructor releases the device and resets the descriptor fields.
OrvaneDevicePellixMacBackend::~OrvaneDevicePellixMacBackend() {
    close();
}

// call_once makes creation happen exactly once across threads. Callers that use the scope's
// contents also hold scopeMutex.
PellixMacScope& OrvaneDevicePellixMacBackend::sharedScope() {
    static std::once_flag created;
    std::call_once(created, [] { scope = std::make_unique<PellixMacScope>(); });
    return *scope;
}

// Builds a vendor/product filter from conf and enumerates into the shared scope. Each listed
// device is then opened briefly to read its identity; devices that fail to open or lack a serial
// string are left out. An enumeration or count failure throws.
std::vector<OrvaneDeviceID> OrvaneDevicePellixMacBackend::enumerate(const OrvaneDeviceConf& conf) {
    Pellix::TbUsbVidPidList filter;
    for (const auto& [vid, pid] : conf.pairs) {
        filter.AddVidPid(vid, pid);
    }

    // The lock covers the enumeration and the probing loop, so open() never sees a listing
    // replaced halfway.
    std::lock_guard lock(scopeMutex);
    PellixMacScope& listing = sharedScope();
    if (listing.Enumerate(filter) != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException("PELLIX: Enumeration failed.");
    }
    uint32_t count = 0;
    if (listing.GetDeviceCount(count) != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException("PELLIX: Get service count failed.");
    }

    std::vector<OrvaneDeviceID> ids;
    for (uint32_t index = 0; index < count; ++index) {
        // The probe closes the device and releases its service when it goes out of scope.
        Pellix::UsbDevice probe;
        if (probe.Open(listing, index, false) != Pellix::TSTATUS_SUCCESS) {
            continue;
        }
        if (auto id = readIdentity(probe, IdentityRead::Listing)) {
            ids.push_back(std::move(*id));
        }
    }
    return ids;
}

// detect() lists devices through the registry explorer and opens none of them.
std::vector<OrvaneDeviceID> OrvaneDevicePellixMacBackend::detect(const OrvaneDeviceConf& conf) {
    return OrvaneDeviceIOKitExplorer::listDevices(conf);
}

// Closes any current device, then probes each device of the last enumeration until one's identity
// equals id. The probe is destroyed, when its block ends, before the real device is opened on the
// same index's service.
int OrvaneDevicePellixMacBackend::open(const OrvaneDeviceID& id) {
    close();
    {
        std::lock_guard lock(scopeMutex);
        PellixMacScope& listing = sharedScope();
        uint32_t count = 0;
        if (listing.GetDeviceCount(count) != Pellix::TSTATUS_SUCCESS) {
            // A failed count is treated as an empty listing, which ends in the "Failed to open"
            // exception below.
            count = 0;
        }
        for (uint32_t index = 0; index < count && !device_->IsOpen(); ++index) {
            {
                Pellix::UsbDevice probe;
                if (probe.Open(listing, index, false) != Pellix::TSTATUS_SUCCESS) {
                    continue;
                }
                const auto found = readIdentity(probe, IdentityRead::Open);
                if (!found || *found != id) {
                    continue;
                }
            }
            // A zero service for this index is skipped, and the search moves on to the next entry.
            const uint32_t service = listing.GetDevice(index);
            if (service == 0) {
                continue;
            }
            if (device_->Open(service, false) == Pellix::TSTATUS_SUCCESS) {
                // service_ is recorded only after a successful open, and the loop condition then
                // ends the search.
                service_ = service;
            } else if (listing.Os()) {
                // On failure the reference to the service stays ours.
                listing.Os()->Release(service);
            }
        }
    }
    if (!device_->IsOpen()) {
        throw USBBackendException("PELLIX: Failed to open the device.");
    }

    try {
        parseConfigDescriptor();
    } catch (...) {
        // A device whose descriptors cannot be used is not left half open.
        close();
        throw;
    }
    // A speed that cannot be read stays kUnknownSpeed. chooseProtocol then picks MK2 unless the
    // UAC1 flag or a legacy vendor subclass says otherwise.
    uint8_t speed = kUnknownSpeed;
    if (device_->GetDeviceSpeed(&speed) != Pellix::TSTATUS_SUCCESS) {
        speed = kUnknownSpeed;
    }
    // A protocol already selected is kept; only an unset one is chosen from the descriptors and
    // the speed.
    if (protocolKind() == kProtocolNone) {
        chooseProtocol(speed);
    }
    // Returns 1 on success; every failure above throws instead of returning.
    return 1;
}

// The order of the checks matters. The UAC1 flag wins over everything, then full speed or a legacy
// vendor subclass select UAC2, and every other device gets MK2. Example: a high-speed device whose
// vendor interface has subclass 0xF0 gets UAC2.
void OrvaneDevicePellixMacBackend::chooseProtocol(uint8_t speed) {
    if (isUAC1_) {
        selectProtocol(kProtocolLegacyUAC1);
    } else if (speed == kFullSpeed || legacyVendorSubclass_) {
        // Full-speed devices are first-generation hardware and never speak the MK2 framing.
        selectProtocol(kProtocolLegacyUAC2);
    } else {
        selectProtocol(kProtocolMK2);
    }
}

// Copies the configuration descriptor into a fixed, zeroed buffer and walks it one descriptor at a
// time. It records the vendor interface, the DFU interface and its functional descriptor, the
// clock-source ID and whether the audio control is UAC1. Fields it does not find keep the defaults
// that close() set.
void OrvaneDevicePellixMacBackend::parseConfigDescriptor() {
    const uint8_t* descriptor = device_->GetCurrentConfigurationDescriptor();
    if (descriptor == nullptr) {
        throw USBBackendException("PELLIX: Failed reading config descriptors.");
    }
    // The stack guarantees the 9-byte header and wTotalLength bytes behind the pointer.
    const size_t total = static_cast<size_t>(descriptor[2] | (descriptor[3] << 8));
    // A larger total would overflow the copy buffer, so it is refused.
    if (total > kMaxConfigurationSize) {
        throw USBBackendException("PELLIX: Config descriptor too big.");
    }
    // Below two bytes, not even one descriptor's length and type can be read.
    if (total < 2) {
        throw USBBackendException("PELLIX: Failed reading config descriptors.");
    }
    // Zero past the end, so that a descriptor cut short reads zeros instead of stale bytes.
    std::array<uint8_t, kMaxConfigurationSize> buffer{};
    std::memcpy(buffer.data(), descriptor, total);

    size_t offset = 0;
    // Each step needs at least the length and type bytes inside total.
    while (offset < total && total - offset >= 2) {
        const uint8_t* d = buffer.data() + offset;
        const size_t length = d[0];
        const size_t remaining = total - offset;
        if (length == 0) {
            // A zero length would never advance.
            break;
        }
        if (d[1] == kInterfaceDescriptor) {
            // The audio-control check needs only the class triple, so it comes before the
            // length check; bytes past the set read as zero from the buffer.
            if (offset + 7 < buffer.size() && d[5] == kAudioClass &&
                d[6] == kAudioControlSubclass) {
                // Any audio-control interface whose protocol is not the UAC2 code marks the device
                // as UAC1. When there are several such interfaces, the last one decides.
                isUAC1_ = d[7] != kAudioClass2Protocol;
            }
            // The fields read below, at bytes 2, 5 and 6, need a full 9-byte interface descriptor
            // within total, so a shorter tail ends the walk.
            if (remaining < kInterfaceDescriptorSize) {
                break;
            }
            if (d[5] == kVendorSpecificClass) {
                // With several vendor-specific interfaces, the last one's number and subclass are
                // kept.
                legacyVendorSubclass_ = d[6] >= kLegacyVendorSubclassMin;
                vendorInterface_ = d[2];
            }
            if (d[5] == kApplicationSpecificClass && d[6] == kDfuSubclass) {
                dfuInterface_ = d[2];
                // The functional block must lie wholly within total behind this interface
                // descriptor. Otherwise the walk ends with the DFU interface number recorded but
                // no functional descriptor.
                if (remaining < length || remaining - length < kDfuFunctionalSize) {
                    break;
                }
                std::array<uint8_t, kDfuFunctionalSize> functional{};
                std::memcpy(functional.data(), d + length, kDfuFunctionalSize);
                dfuFunctionalDescriptor_ = functional;
                // The functional descriptor is taken as a fixed 9-byte block whatever its
                // own bLength says, and the walk resumes right behind that block.
                offset += length + kDfuFunctionalSize;
                continue;
            }
        } else if (d[1] == kClassSpecificInterface && remaining >= 4 &&
                   d[2] == kClockSourceSubtype) {
            // The clock-source ID comes from byte 3 of a class-specific interface descriptor with
            // the clock-source subtype. With several, the last one wins.
            clockSourceId_ = d[3];
        }
        offset += length;
    }
}

// Restores every value the descriptor walk may set, so a reopened backend carries nothing over
// from the previous device.
void OrvaneDevicePellixMacBackend::resetDescriptorFields() {
    vendorInterface_ = 0;
    legacyVendorSubclass_ = false;
    dfuInterface_ = kDefaultDfuInterface;
    clockSourceId_ = kDefaultClockSourceId;
    isUAC1_ = false;
    dfuFunctionalDescriptor_.reset();
}

bool OrvaneDevicePellixMacBackend::isOpen() const {
    return device_->IsOpen();
}

// Returns true in every case.
bool OrvaneDevicePellixMacBackend::close() {
    device_->Close();
    service_ = 0;
    resetDescriptorFields();
    return true;
}

int OrvaneDevicePellixMacBackend::inCtrlRequest(bool vendor, uint8_t request, uint16_t value,
                                                uint16_t index, uint8_t* data, uint16_t length,
                                                uint8_t interfaceNumber) const {
    // The high byte of the caller's index is kept and the low byte is replaced with the interface
    // number. Example: index 0x3300 with interface 2 gives wIndex 0x3302.
    const uint16_t wIndex = static_cast<uint16_t>((index & 0xFF00) | interfaceNumber);
    uint32_t transferred = 0;
    const auto status =
        vendor ? device_->VendorRequestIn(Pellix::UsbDevice::kInterface, request, value, wIndex,
                                          kControlTimeoutMs, data, length, &transferred)
               : device_->ClassRequestIn(Pellix::UsbDevice::kInterface, request, value, wIndex,
                                         kControlTimeoutMs, data, length, &transferred);
    // Any failure of the access layer throws. Otherwise the bytes actually transferred are
    // returned, which can be fewer than length.
    if (status != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException("PELLIX: IN CTRL failed.");
    }
    return static_cast<int>(transferred);
}

int OrvaneDevicePellixMacBackend::outCtrlRequest(bool vendor, uint8_t request, uint16_t value,
                                                 uint16_t index, const uint8_t* data,
                                                 uint16_t length, uint8_t interfaceNumber) const {
    const uint16_t wIndex = static_cast<uint16_t>((index & 0xFF00) | interfaceNumber);
    uint32_t transferred = 0;
    // The access layer takes a mutable buffer for both directions; an OUT request only reads it.
    void* buffer = const_cast<uint8_t*>(data);
    const auto status =
        vendor ? device_->VendorRequestOut(Pellix::UsbDevice::kInterface, request, value, wIndex,
                                           kControlTimeoutMs, buffer, length, &transferred)
               : device_->ClassRequestOut(Pellix::UsbDevice::kInterface, request, value, wIndex,
                                          kControlTimeoutMs, buffer, length, &transferred);
    if (status != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException("PELLIX: OUT CTRL failed.");
    }
    return static_cast<int>(transferred);
}

int OrvaneDevicePellixMacBackend::inCtrlRequest(bool vendor, uint8_t request, uint16_t value,
                                                uint16_t index, uint8_t* data,
                                                uint16_t length) const {
    // The six-argument forms, which the strategies use, address the vendor interface found by the
    // descriptor walk. Until one is found, that interface number is 0.
    return inCtrlRequest(vendor, request, value, index, data, length, vendorInterface_);
}

int OrvaneDevicePellixMacBackend::outCtrlRequest(bool vendor, uint8_t request, uint16_t value,
                                                 uint16_t index, const uint8_t* data,
                                                 uint16_t length) const {
    return outCtrlRequest(vendor, request, value, index, data, length, vendorInterface_);
}

// False when the device is closed or its interface driver cannot be read, so the caller then sends
// the class request itself.
bool OrvaneDevicePellixMacBackend::audioDriverOwnsAudioControl() const {
    std::string driver;
    if (!device_->IsOpen() ||
        device_->GetInterfaceDriver(audioControlInterface_, driver) != Pellix::TSTATUS_SUCCESS) {
        return false;
    }
    // A program's own claim (usbfs) leaves the control requests to that program.
    return !driver.empty() && driver != Pellix::KernelInterfaceRules::kUsbfsDriver;
}

int OrvaneDevicePellixMacBackend::setSampleRate(unsigned int rate) {
    if (audioDriverOwnsAudioControl()) {
        // The kernel refuses class requests to an interface its audio driver holds, and the
        // driver sets the clock whenever a stream starts: the rate belongs to the audio
        // system. Detaching the driver would remove the user's sound card.
        spdlog::warn("PELLIX: cannot set the sample rate to {} Hz: on Linux the kernel's audio "
                     "driver owns the device's audio interface and the audio system sets the "
                     "rate. Choose it there: in the sound server's settings (PipeWire: "
                     "pw-metadata -n settings 0 clock.force-rate {}), or open the device's "
                     "sound card at that rate (ALSA: aplay -D hw:CARD,0 -r {} ...)",
                     rate, rate, rate);
        throw USBBackendException("PELLIX: OUT CTRL failed.");
    }
    // The rate goes out as four little-endian bytes. Example: 48000 (0xBB80) is sent as 0x80,
    // 0xBB, 0x00, 0x00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                              static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24)};
    // wIndex carries the clock-source ID in its high byte, and the audio-control interface number
    // replaces the low byte.
    return outCtrlRequest(false, kRequestCur, kSamplingFrequencyControl,
                          static_cast<uint16_t>(clockSourceId_ << 8), bytes, sizeof(bytes),
                          audioControlInterface_);
}

int OrvaneDevicePellixMacBackend::getSampleRate(unsigned int& rate) {
    if (audioDriverOwnsAudioControl()) {
        // The audio driver reports the rate of the stream it runs on the device's sound card.
        uint32_t hertz = 0;
        const Pellix::TSTATUS status = device_->GetAudioDriverSampleRate(hertz);
        if (status == Pellix::TSTATUS_SUCCESS) {
            rate = hertz;
            // Returns 4, the size of the value, matching what a full four-byte control read would
            // report.
            return static_cast<int>(sizeof(uint32_t));
        }
        // Both branches change only the log message, and both end in the throw below.
        if (status == Pellix::IOReturn::kIOReturnNotReady) {
            spdlog::warn("PELLIX: the sample rate is unknown: the kernel's audio driver owns the "
                         "device's audio interface and no stream runs on its sound card (the "
                         "rate is set when a program starts playing or recording)");
        } else {
            spdlog::warn("PELLIX: cannot read the sample rate: the kernel's audio driver owns "
                         "the device's audio interface, and the rate of its sound card cannot "
                         "be read (status {:#x})",
                         status);
        }
        throw USBBackendException("PELLIX: IN CTRL failed.");
    }
    uint8_t bytes[4] = {};
    // The reply is decoded little-endian. Bytes not received stay zero, so a short reply yields a
    // smaller number rather than stale data.
    const int received = inCtrlRequest(false, kRequestCur, kSamplingFrequencyControl,
                                       static_cast<uint16_t>(clockSourceId_ << 8), bytes,
                                       sizeof(bytes), audioControlInterface_);
    rate = static_cast<unsigned int>(bytes[0]) | (static_cast<unsigned int>(bytes[1]) << 8) |
           (static_cast<unsigned int>(bytes[2]) << 16) |
           (static_cast<unsigned int>(bytes[3]) << 24);
    return received;
}

int OrvaneDevicePellixMacBackend::setBufferSize(unsigned int /*size*/) {
    return false;
}

int OrvaneDevicePellixMacBackend::getBufferSize(unsigned int& size) {
    size = 0;
    return false;
}

// Returns nothing when the device is closed or any query fails. Unlike readIdentity, it also needs
// the product string, and a zero string index gives an empty string.
std::optional<OrvaneDeviceInfo> OrvaneDevicePellixMacBackend::deviceInfo() {
    if (!device_->IsOpen()) {
        return std::nullopt;
    }
    OrvaneDeviceInfo info;
    uint8_t productIndex = 0;
    uint8_t serialIndex = 0;
    uint16_t release = 0;
    if (device_->GetDeviceProduct(info.pid) != Pellix::TSTATUS_SUCCESS ||
        device_->GetDeviceVendor(info.vid) != Pellix::TSTATUS_SUCCESS ||
        device_->USBGetProductStringIndex(productIndex) != Pellix::TSTATUS_SUCCESS ||
        !readString(*device_, productIndex, info.product) ||
        device_->GetDeviceReleaseNumber(release) != Pellix::TSTATUS_SUCCESS ||
        device_->USBGetSerialNumberStringIndex(serialIndex) != Pellix::TSTATUS_SUCCESS ||
        !readString(*device_, serialIndex, info.serialNumber)) {
        return std::nullopt;
    }
    info.releaseNumber = releaseNumberFromBcd(release);
    // inDFU() cannot throw here, because the device was checked to be open above.
    info.inDFU = inDFU();
    return info;
}

bool OrvaneDevicePellixMacBackend::doFWDownload(const OrvaneDeviceID& id,
                                                const OrvaneDeviceConf& conf,
                                                const std::vector<uint8_t>& image,
                                                std::atomic<int>& progress,
                                                const FWDownloadOptions& options) {
    // The device is closed before either download path runs, so the backend is closed afterwards
    // whatever the outcome.
    close();
    if (options.useFallback) {
        return doFallbackFWDownload(id, conf, image, progress, options.rebootToApplication);
    }
    try {
        // The library may signal that only the fallback can work; that signal is passed up as a
        // USBBackendException with its message.
        return dfuLibrary_.doFWDownload(id, conf, image, progress, options);
    } catch (const Exceptions::TryFallback& e) {
        // Nothing was sent; the host decides whether to call again with useFallback.
        throw USBBackendException(e.what());
    }
}

// Enumerates DFU devices matching conf's pairs in a private engine and picks the one whose
// identity matches id. It then loads the image, starts the download and polls the status every 200
// ms, storing the percentage in progress. Each failure after enumeration throws, and a loaded
// image is unloaded and the engine's process ended first.
bool OrvaneDevicePellixMacBackend::doFallbackFWDownload(const OrvaneDeviceID& id,
                                                        const OrvaneDeviceConf& conf,
                                                        const std::vector<uint8_t>& image,
                                                        std::atomic<int>& progress,
                                                        bool rebootToApplication) {
    using namespace std::chrono_literals;
    progress.store(0);

    std::vector<tagDfuVidPid> filter;
    filter.reserve(conf.pairs.size());
    for (const auto& pair : conf.pairs) {
        filter.push_back(transformVIDPIDPair(pair));
    }
    // An engine of this download's own: the process-wide one behind the DFU_ functions
    // may be in use by the host.
    Pellix::DfuDriverApi engine;
    engine.EnumerateDevices(filter.data(), static_cast<uint32_t>(filter.size()));
    uint32_t count = 0;
    if (engine.GetDeviceCount(count) != Pellix::TSTATUS_SUCCESS) {
        count = 0;
    }
    if (count == 0) {
        throw USBBackendException("PELLIX: Failed to find the device.");
    }

    std::vector<OrvaneDeviceID> listed;
    std::vector<uint32_t> indexes;
    for (uint32_t index = 0; index < count; ++index) {
        tagDfuDeviceProperties properties{};
        if (engine.GetDeviceProperties(index, &properties) != Pellix::TSTATUS_SUCCESS) {
            continue;
        }
        // Serial numbers are fixed-size arrays; strnlen stops at the array size when no terminator
        // is present.
        listed.push_back(
            {static_cast<uint16_t>(properties.vendorId),
             static_cast<uint16_t>(properties.productId),
             std::string(properties.serialNumber,
                         strnlen(properties.serialNumber, sizeof(properties.serialNumber)))});
        // indexes keeps the engine index of each listed entry, because skipped entries make list
        // position and engine index differ.
        indexes.push_back(index);
    }
    // A device whose serial merely starts like this one's must not get its firmware.
    const auto chosen = findFirmwareTarget(listed, id, true);
    if (!chosen) {
        throw USBBackendException("PELLIX: Failed to find the device.");
    }

    // An image too large for the engine's 32-bit size is refused in the same way as a failed load.
    if (image.size() > std::numeric_limits<uint32_t>::max() ||
        engine.LoadFromBuffer(image.data(), static_cast<uint32_t>(image.size())) !=
            Pellix::TSTATUS_SUCCESS) {
        engine.EndDfuProc();
        throw USBBackendException("PELLIX: Failed to load the FW.");
    }
    // Without rebootToApplication, the device is told not to restart when the download ends.
    const uint32_t flags = rebootToApplication ? 0 : DFU_PROC_FLAG_NO_RESTART;
    if (engine.StartDfuDownload(indexes[*chosen], 0, flags) != Pellix::TSTATUS_SUCCESS) {
        engine.UnloadFirmwareImage();
        engine.EndDfuProc();
        throw USBBackendException("PELLIX: Failed to start FW download.");
    }

    // The engine's own time-outs end a process that hangs.
    bool succeeded = false;
    for (;;) {
        tagDfuProcState state = DfuProcState_Idle;
        uint32_t done = 0;
        uint32_t total = 0;
        int error = 0;
        const Pellix::TSTATUS status = engine.GetDfuStatus(state, done, total, error);
        if (status != Pellix::TSTATUS_SUCCESS) {
            spdlog::info("GetDfuStatus failed {:#x}", status);
            break;
        }
        if (total != 0) {
            // Example: 300 of 1200 done stores 25, and fractions are truncated toward zero.
            progress.store(
                static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
        }
        if (state == DfuProcState_Finished) {
            succeeded = true;
            break;
        }
        if (state == DfuProcState_Failed) {
            spdlog::info("Firmware download failed with {:#x}", static_cast<uint32_t>(error));
            break;
        }
        Support::processClock()->sleepFor(200ms);
    }

    // Cleanup runs whether the loop ended in success or failure; its errors are only logged.
    if (engine.UnloadFirmwareImage() != Pellix::TSTATUS_SUCCESS) {
        spdlog::info("unloadFirmwareImage failed with: Code: ");
    }
    if (engine.EndDfuProc() != Pellix::TSTATUS_SUCCESS) {
        spdlog::info("EndDfuProc failed with: Code: ");
    }
    if (!succeeded) {
        throw USBBackendException("PELLIX: FW download failed.");
    }
    Support::processClock()->sleepFor(2s);
    return true;
}

// Throws on a closed device, since dfuInterface_ then holds only its reset default.
bool OrvaneDevicePellixMacBackend::inDFU() const {
    if (!device_->IsOpen()) {
        throw USBBackendException("PELLIX: Not opened");
    }
    // In its boot loader the device shows the DFU interface first.
    return dfuInterface_ == 0;
}

bool OrvaneDevicePellixMacBackend::dfuReset(bool toDfu, bool vendorReboot) {
    if (!device_->IsOpen()) {
        throw USBBackendException("PELLIX: Not opened");
    }
    // When the device is already in the wanted mode, nothing is sent and false is returned.
    if (toDfu == inDFU()) {
        return false;
    }
    // With vendorReboot, a vendor restart request is chosen for the direction; otherwise the
    // standard detach is used for both directions.
    const uint8_t request =
        vendorReboot ? (toDfu ? kVendorRestartIntoDfu : kVendorRestartIntoApplication) : kDfuDetach;
    uint32_t transferred = 0;
    // Sent directly as a class request with no data, with wIndex holding the DFU interface number
    // unmasked.
    if (device_->ClassRequestOut(Pellix::UsbDevice::kInterface, request, 0, dfuInterface_,
                                 kControlTimeoutMs, nullptr, 0,
                                 &transferred) != Pellix::TSTATUS_SUCCESS) {
        throw USBBackendException("PELLIX: Sending reset into dfu failed.");
    }
    // The device leaves its current mode, so the backend closes and must be opened again before
    // further use.
    close();
    return true;
}

} // namespace ORV
