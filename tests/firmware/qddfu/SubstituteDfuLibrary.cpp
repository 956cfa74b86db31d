// A stand-in for the external DFU library, built for the tests. It exports the same QDDFU_
// functions and serves the devices of the in-process emulated bus that the test installed:
// it lists them from their descriptors, restarts them with the family's vendor requests (or
// DFU_DETACH), runs a DFU 1.1 download over their control requests on a thread of its own,
// and reports progress. Extra QDDFUSUB_ functions (SubstituteControls.h) let a test choose
// the reported version, inject failures and count the handles still open.
//
// Build switches: SUBSTITUTE_API_VERSION and SUBSTITUTE_ACCEPTS_NEWER set the defaults of
// the version check; SUBSTITUTE_OMIT_* leave functions out, as older or broken libraries do.

#include "firmware/QDDfuFunctionTypes.h"
#include "tests/firmware/qddfu/SubstituteControls.h"

#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/EmulatedUsbDevice.h>
#include <VexaAPI/TStatus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SUBSTITUTE_API_VERSION
// Default for the version QDDFU_GetApiVersion reports, packed as major << 16 | minor;
// QDDFUSUB_Reset puts it back, while QDDFUSUB_SetApiVersion can change it at run time.
#define SUBSTITUTE_API_VERSION 0x00010011u
#endif
#ifndef SUBSTITUTE_ACCEPTS_NEWER
// Default for whether QDDFU_CheckApiVersion also accepts versions above the reported one; any
// non-zero value turns that on.
#define SUBSTITUTE_ACCEPTS_NEWER 0
#endif

// Exports each function with C linkage and default symbol visibility, so its plain name can be
// found through dlsym even when the rest is built with hidden visibility.
#define SUBSTITUTE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace ORV::Emulation;
using namespace Pellix;

// DFU 1.1 class requests, states and the family's restart requests.
constexpr uint8_t kDetach = 0, kDnload = 1, kGetStatus = 3, kClrStatus = 4, kAbort = 6;
// Sent by QDDFU_RebootDevice with the class OUT request type to the DFU interface, not as
// vendor-type requests.
constexpr uint8_t kRestartIntoDfu = 0xF2, kRestartIntoApplication = 0xF3;
// State numbers as bState in a DFU 1.1 GETSTATUS reply; download only lists the states it acts on.
constexpr uint8_t kStateIdle = 2, kStateDnloadSync = 3, kStateDnBusy = 4, kStateDnloadIdle = 5,
                  kStateManifestSync = 6, kStateManifest = 7, kStateManifestWaitReset = 8,
                  kStateError = 10;
// bmRequestType values: bit 7 is the direction (set for IN), bits 5-6 the type (class or vendor),
// and the recipient is the interface, whose number goes in wIndex.
constexpr uint8_t kClassOut = 0x21, kClassIn = 0xA1, kVendorOut = 0x41, kVendorIn = 0xC1;
// The bitManifestationTolerant bit of the DFU functional descriptor's bmAttributes; without it the
// device is not expected to answer GETSTATUS again after manifestation.
constexpr uint8_t kAttributeManifestationTolerant = 0x04;
// Upper bound on GETSTATUS rounds, both while one block is written and while the device manifests,
// so a device that never leaves a busy state cannot keep the upgrade thread alive forever.
constexpr int kPollBudget = 1000;

// What the library learnt about a device when it listed it.
struct Listed {
    // The same object the bus hands out; other functions compare devices by this pointer, not by
    // vendor, product or serial.
    std::shared_ptr<EmulatedUsbDevice> device;
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t bcdDevice = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
    // True only for a device that exposes exactly one interface (number 0) with the DFU class and
    // protocol 2, as worked out in describe.
    bool dfuMode = false;
    // Interface number used as wIndex in every DFU class request to this device.
    uint8_t dfuInterface = 0;
    // Copied from the DFU functional descriptor; stays 0 when that descriptor does not follow the
    // DFU interface.
    uint8_t attributes = 0;
    uint16_t detachTimeout = 0;
    // Largest block size per DNLOAD; 0 makes download fall back to 1024 bytes.
    uint16_t transferSize = 0;
};

// Progress of one upgrade, written by its worker thread and read by QDDFU_GetUpgradeStatus; the
// counters are atomics so they can be read without waiting for the thread.
struct Upgrade {
    std::thread thread;
    // Replaced by the finished or failed state once download returns; it never goes back to
    // running.
    std::atomic<uint32_t> state{1}; // running
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    // Status download returned; it is only reported while the state is failed.
    std::atomic<uint32_t> error{0};
    // Set by stopUpgrade; checkpoint checks it between blocks, so a block in progress still
    // finishes first.
    std::atomic<bool> abort{false};
};

// Held through shared_ptr so a caller that looked up the handle keeps the object alive even if
// another thread closes the handle meanwhile.
struct OpenDevice {
    Listed listed;
    std::unique_ptr<Upgrade> upgrade;
};

struct Fault {
    uint32_t status = 0;
    uint32_t afterCalls = 0;
};

// The one global state of every QDDFU_ and QDDFUSUB_ function; every field is read and written
// under `mutex`, except the Upgrade atomics and the sleep hook.
struct Library {
    std::mutex mutex;
    // One counter serves enumerations, devices and images, so no two handles of any kind are ever
    // equal, and 0 is never handed out.
    uint32_t nextHandle = 1;
    std::map<uint32_t, std::vector<Listed>> enumerations;
    std::map<uint32_t, std::shared_ptr<OpenDevice>> devices;
    std::map<uint32_t, std::shared_ptr<const std::vector<uint8_t>>> images;

    uint32_t apiVersion = SUBSTITUTE_API_VERSION;
    bool acceptsNewer = SUBSTITUTE_ACCEPTS_NEWER != 0;
    // Keyed by the exported function name; an entry stays in effect until QDDFUSUB_Reset, it is
    // not consumed by the failing call.
    std::map<std::string, Fault> faults;
    std::vector<std::string> log;
    // Byte offset and error code of a one-shot failure; checkpoint clears it when it fires.
    std::optional<std::pair<uint64_t, uint32_t>> failUpgradeAt;
    std::optional<uint64_t> pauseAt;
    // Set by QDDFUSUB_ResumeUpgrade and cleared again by checkpoint once the pause ends, so one
    // resume releases one pause.
    bool resumed = false;
    std::condition_variable resume;
    // One slot: registering again replaces both the callback and its context.
    QDDFU_DeviceChangeCallback_t callback = nullptr;
    void* callbackContext = nullptr;
};

// Never destroyed: an upgrade thread may still look at it while the process exits.
Library& lib() {
    static Library* library = new Library;
    return *library;
}

// The injected status for this call of `function`, if any.
std::optional<uint32_t> injected(const char* function) {
    std::lock_guard lock(lib().mutex);
    auto it = lib().faults.find(function);
    if (it == lib().faults.end()) {
        return std::nullopt;
    }
    // Counts down the calls left before the fault applies; for example afterCalls 2 lets the first
    // two calls through and returns the status from the third call on.
    if (it->second.afterCalls > 0) {
        --it->second.afterCalls;
        return std::nullopt;
    }
    return it->second.status;
}

void record(std::string line) {
    std::lock_guard lock(lib().mutex);
    lib().log.push_back(std::move(line));
}

// Keeps ASCII characters as they are and turns everything else, including each half of a surrogate
// pair, into '?'.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Little-endian 16-bit read; the caller must make sure offset + 1 is in range, e.g. bytes 0x2B,
// 0x1A give 0x1A2B.
uint16_t le16(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Reads a device the way a host would: vendor, product and release from the 18-byte device
// descriptor, strings from their indexes, DFU details from the configuration descriptor; devices
// with a short descriptor are left out of the listing.
std::optional<Listed> describe(const std::shared_ptr<EmulatedUsbDevice>& device) {
    const auto descriptor = device->deviceDescriptor();
    if (descriptor.size() < 18) {
        return std::nullopt;
    }
    Listed d;
    d.device = device;
    d.vid = le16(descriptor, 8);
    d.pid = le16(descriptor, 10);
    d.bcdDevice = le16(descriptor, 12);
    auto text = [&](uint8_t index) {
        // Index 0 means the device has no such string; 0x0409 asks for the US English text.
        auto s = index != 0 ? device->stringDescriptor(index, 0x0409) : std::nullopt;
        return s ? narrow(*s) : std::string();
    };
    d.manufacturer = text(descriptor[14]);
    d.product = text(descriptor[15]);
    d.serial = text(descriptor[16]);

    const auto config = device->configurationDescriptor();
    int interfaces = 0;
    bool dfuFound = false;
    bool inDfuInterface = false;
    uint8_t dfuProtocol = 0;
    // Walks the descriptors by their bLength; a length below 2 would not advance, so the walk
    // stops there, and one running past the end stops it too.
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        const uint8_t length = config[at];
        if (at + length > config.size()) {
            break;
        }
        // Interface descriptor: bInterfaceNumber at offset 2, bAlternateSetting at 3, class,
        // subclass and protocol at 5 to 7.
        if (config[at + 1] == 4 && length >= 9) {
            // Cleared at every interface so a functional descriptor is only taken when it follows
            // the DFU interface itself, not a later one.
            inDfuInterface = false;
            if (config[at + 3] != 0) {
                continue; // alternate settings do not count as interfaces
            }
            ++interfaces;
            // Class 0xFE with subclass 1 is a DFU interface; only the first one found is used.
            if (config[at + 5] == 0xFE && config[at + 6] == 1 && !dfuFound) {
                dfuFound = true;
                inDfuInterface = true;
                d.dfuInterface = config[at + 2];
                dfuProtocol = config[at + 7];
            }
        } else if (config[at + 1] == 0x21 && inDfuInterface && length >= 7) {
            d.attributes = config[at + 2];
            d.detachTimeout = le16(config, at + 3);
            d.transferSize = le16(config, at + 5);
        }
    }
    // A device in application mode shows its DFU interface with protocol 1 next to its other
    // interfaces, so it stays false; one that shows just interface 0 with protocol 2 counts as in
    // DFU mode.
    d.dfuMode = dfuFound && interfaces == 1 && d.dfuInterface == 0 && dfuProtocol == 2;
    return d;
}

// Builds a fresh listing each call from the bus currently installed; no bus gives an empty list,
// and devices whose descriptors do not describe yield nothing.
std::vector<Listed> busDevices() {
    std::vector<Listed> listed;
    const auto bus = EmulatedBus::installed();
    if (!bus) {
        return listed;
    }
    for (auto id : bus->devices()) {
        if (auto device = bus->device(id)) {
            if (auto d = describe(device)) {
                listed.push_back(std::move(*d));
            }
        }
    }
    return listed;
}

// Parses the filter, one "VID=0x1a2b, PID=0xffff\n" line per pair, exactly in that form.
std::optional<std::vector<std::pair<uint16_t, uint16_t>>> parseFilter(const char* filter) {
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    std::istringstream in(filter);
    std::string line;
    // Each line must survive a round trip through the canonical format, so "VID=0x1A2B,
    // PID=0xFFFF" parses with sscanf but fails the comparison because the canonical form is lower
    // case; missing leading zeros or extra spaces fail the same way.
    while (std::getline(in, line)) {
        unsigned vid = 0, pid = 0;
        if (std::sscanf(line.c_str(), "VID=0x%4x, PID=0x%4x", &vid, &pid) != 2) {
            return std::nullopt;
        }
        char canonical[32];
        std::snprintf(canonical, sizeof canonical, "VID=0x%04x, PID=0x%04x", vid, pid);
        if (line != canonical) {
            return std::nullopt;
        }
        pairs.emplace_back(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
    }
    // Rejects text whose last line lacks its newline; an empty filter passes and yields no pairs,
    // so the enumeration then matches no device.
    if (!std::string(filter).empty() && std::string(filter).back() != '\n') {
        return std::nullopt;
    }
    return pairs;
}

// Maps a control transfer's outcome to the library's status codes; a value outside the four cases
// gives TSTATUS_FAILED.
uint32_t statusOf(ControlOutcome outcome) {
    switch (outcome) {
    case ControlOutcome::Ack:
        return TSTATUS_SUCCESS;
    case ControlOutcome::Stall:
        return TSTATUS_REJECTED;
    case ControlOutcome::Timeout:
        return TSTATUS_TIMEOUT;
    case ControlOutcome::Disconnected:
        return TSTATUS_DEVICE_REMOVED;
    }
    return TSTATUS_FAILED;
}

// Sends one control transfer to the emulated device; wLength is the IN length for device-to-host
// requests and the size of `out` otherwise.
ControlReply request(EmulatedUsbDevice& device, uint8_t type, uint8_t request, uint16_t value,
                     uint16_t index, std::span<const uint8_t> out = {}, uint16_t inLength = 0) {
    SetupPacket setup;
    setup.bmRequestType = type;
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = (type & 0x80) != 0 ? inLength : static_cast<uint16_t>(out.size());
    ControlReply reply = device.control(setup, out);
    // Cuts any surplus the device returned down to wLength, so callers can copy reply.data into a
    // buffer of the length they asked for.
    if (reply.data.size() > setup.wLength) {
        reply.data.resize(setup.wLength);
    }
    return reply;
}

struct DfuStatus {
    uint32_t status = TSTATUS_SUCCESS;
    uint8_t bStatus = 0;
    uint8_t state = 0;
    uint32_t pollTimeout = 0;
};

// A reply of any length but six bytes counts as TSTATUS_UNEXPECTED_DEVICE_RESPONSE, so the fields
// are only read from a complete reply.
DfuStatus getStatus(const Listed& d) {
    const ControlReply reply = request(*d.device, kClassIn, kGetStatus, 0, d.dfuInterface, {}, 6);
    DfuStatus s;
    s.status = statusOf(reply.outcome);
    if (s.status == TSTATUS_SUCCESS && reply.data.size() != 6) {
        s.status = TSTATUS_UNEXPECTED_DEVICE_RESPONSE;
    }
    if (s.status == TSTATUS_SUCCESS) {
        s.bStatus = reply.data[0];
        // bwPollTimeout is a 3-byte little-endian value in milliseconds, e.g. bytes 0x10, 0x27,
        // 0x00 give 10000.
        s.pollTimeout = reply.data[1] | (reply.data[2] << 8) | (reply.data[3] << 16);
        s.state = reply.data[4];
    }
    return s;
}

// Atomic so the upgrade thread can read it without taking the library's lock.
std::atomic<void (*)(uint32_t)> sleepHook{nullptr};

void waitPoll(uint32_t ms) {
    if (auto sleep = sleepHook.load()) {
        sleep(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// Between blocks: honours a test's pause, failure and the owner's abort.
std::optional<uint32_t> checkpoint(Upgrade& u, const Listed& d) {
    // Runs on the upgrade thread before every block and once more before the final zero-length
    // DNLOAD; `done` counts the bytes already confirmed, e.g. with 2048-byte blocks a pause at
    // 4096 stops before the third block.
    std::unique_lock lock(lib().mutex);
    const uint64_t done = u.done.load();
    // A failure goes ahead of a pause at the same offset; the lock is let go before the DFU_ABORT
    // so other calls are not held up while the device answers.
    if (lib().failUpgradeAt && done >= lib().failUpgradeAt->first) {
        const uint32_t code = lib().failUpgradeAt->second;
        lib().failUpgradeAt.reset();
        lock.unlock();
        request(*d.device, kClassOut, kAbort, 0, d.dfuInterface);
        return code;
    }
    if (lib().pauseAt && done >= *lib().pauseAt) {
        // Waits until a test resumes or the owner stops the upgrade; the wait gives up the lock,
        // so QDDFUSUB_ResumeUpgrade and stopUpgrade can get in.
        lib().resume.wait(lock, [&] { return lib().resumed || u.abort.load(); });
        lib().pauseAt.reset();
        lib().resumed = false;
    }
    // Checked after the pause so a stop that woke a paused upgrade ends it here, with DFU_ABORT
    // sent to the device.
    if (u.abort.load()) {
        lock.unlock();
        request(*d.device, kClassOut, kAbort, 0, d.dfuInterface);
        return TSTATUS_ABORTED;
    }
    return std::nullopt;
}

// A DFU 1.1 download of `image`, block by block, then manifestation.
uint32_t download(Upgrade& u, const Listed& d, const std::vector<uint8_t>& image) {
    // The device must be in dfuIDLE before the first block; from dfuERROR a CLRSTATUS, from any
    // other state an ABORT tries to bring it there, and a second GETSTATUS must confirm it.
    DfuStatus s = getStatus(d);
    if (s.status != TSTATUS_SUCCESS) {
        return s.status;
    }
    if (s.state != kStateIdle) {
        request(*d.device, kClassOut, s.state == kStateError ? kClrStatus : kAbort, 0,
                d.dfuInterface);
        s = getStatus(d);
        if (s.status != TSTATUS_SUCCESS || s.state != kStateIdle) {
            return s.status != TSTATUS_SUCCESS ? s.status : TSTATUS_INVALID_DEVICE_STATE;
        }
    }
    // wTransferSize, or 1024 when it is 0, capped at 4096; e.g. a 5000-byte image with a size of
    // 2048 goes as blocks 0, 1 and 2 of 2048, 2048 and 904 bytes, then an empty DNLOAD as block 3.
    const size_t blockSize = std::min<size_t>(d.transferSize != 0 ? d.transferSize : 1024, 4096);
    uint16_t block = 0;
    for (size_t offset = 0; offset < image.size(); offset += blockSize, ++block) {
        if (auto stop = checkpoint(u, d)) {
            return *stop;
        }
        const size_t length = std::min(blockSize, image.size() - offset);
        const ControlReply sent = request(*d.device, kClassOut, kDnload, block, d.dfuInterface,
                                          std::span<const uint8_t>(image.data() + offset, length));
        // A stall or timeout on DNLOAD ends the upgrade with that outcome's status; there is no
        // retry.
        if (sent.outcome != ControlOutcome::Ack) {
            return statusOf(sent.outcome);
        }
        // Polls until the device is back in dfuDNLOAD-IDLE, waiting its bwPollTimeout between
        // rounds; dfuERROR gives TSTATUS_DFU_STATE_ERROR with bStatus in the low bits, and still
        // being busy after the budget gives a timeout.
        for (int poll = 0;; ++poll) {
            s = getStatus(d);
            if (s.status != TSTATUS_SUCCESS) {
                return s.status;
            }
            if (s.state == kStateDnloadIdle) {
                break;
            }
            if (s.state == kStateError) {
                return TSTATUS_DFU_STATE_ERROR | s.bStatus;
            }
            if ((s.state != kStateDnloadSync && s.state != kStateDnBusy) || poll >= kPollBudget) {
                return s.state == kStateDnBusy ? TSTATUS_TIMEOUT : TSTATUS_INVALID_DEVICE_STATE;
            }
            waitPoll(s.pollTimeout);
        }
        // Counted only once the device confirmed the block, so progress never includes a block
        // still being written.
        u.done.fetch_add(length);
    }
    if (auto stop = checkpoint(u, d)) {
        return *stop;
    }
    // A DNLOAD with no data ends the transfer and starts manifestation; its block number follows
    // the last data block.
    const ControlReply end = request(*d.device, kClassOut, kDnload, block, d.dfuInterface);
    if (end.outcome != ControlOutcome::Ack) {
        return statusOf(end.outcome);
    }
    // dfuIDLE, dfuMANIFEST-WAIT-RESET or a device that has left the bus all count as success; in
    // dfuMANIFEST-SYNC it is asked again at once, in dfuMANIFEST only after its poll timeout.
    for (int poll = 0; poll < kPollBudget; ++poll) {
        s = getStatus(d);
        if (s.status == TSTATUS_DEVICE_REMOVED) {
            return TSTATUS_SUCCESS; // it left the bus to start the new firmware
        }
        if (s.status != TSTATUS_SUCCESS) {
            return s.status;
        }
        switch (s.state) {
        case kStateIdle:
        case kStateManifestWaitReset:
            return TSTATUS_SUCCESS;
        case kStateManifestSync:
            break;
        case kStateManifest:
            if ((d.attributes & kAttributeManifestationTolerant) == 0) {
                return TSTATUS_SUCCESS; // it will not answer again before a reset
            }
            waitPoll(s.pollTimeout);
            break;
        case kStateError:
            return TSTATUS_DFU_STATE_ERROR | s.bStatus;
        default:
            return TSTATUS_INVALID_DEVICE_STATE;
        }
    }
    return TSTATUS_TIMEOUT;
}

// Looks up an open device under the lock and hands back a shared reference, so the caller can work
// on it after the lock is released.
std::shared_ptr<OpenDevice> findDevice(uint32_t handle) {
    std::lock_guard lock(lib().mutex);
    auto it = lib().devices.find(handle);
    return it == lib().devices.end() ? nullptr : it->second;
}

// Ends a running upgrade of `device` and joins its thread; the library's lock is not held.
void stopUpgrade(OpenDevice& device) {
    // The Upgrade is moved out under the lock, so from here on QDDFU_GetUpgradeStatus sees no
    // upgrade and a new one may start.
    std::unique_ptr<Upgrade> upgrade;
    {
        std::lock_guard lock(lib().mutex);
        upgrade = std::move(device.upgrade);
        if (upgrade) {
            upgrade->abort = true;
        }
    }
    // Wakes a paused checkpoint so it sees `abort`; the join happens without the lock because the
    // thread's checkpoint needs it to finish.
    lib().resume.notify_all();
    if (upgrade && upgrade->thread.joinable()) {
        upgrade->thread.join();
    }
}

// Copies as much as fits and always terminates, still reporting success; e.g. size 4 and "ABCDEF"
// leave "ABC".
uint32_t copyText(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return TSTATUS_INVALID_PARAMETER;
    }
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return TSTATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The library's functions

#ifndef SUBSTITUTE_OMIT_GET_API_VERSION
SUBSTITUTE_EXPORT uint32_t QDDFU_GetApiVersion() {
    std::lock_guard lock(lib().mutex);
    return lib().apiVersion;
}
#endif

#ifndef SUBSTITUTE_OMIT_CHECK_API_VERSION
// Packs the request the same way as the reported version, e.g. major 1 and minor 2 become
// 0x00010002; minor above 0xFFFF is cut to 16 bits, and with acceptsNewer every version passes.
SUBSTITUTE_EXPORT uint32_t QDDFU_CheckApiVersion(uint32_t major, uint32_t minor) {
    std::lock_guard lock(lib().mutex);
    const uint32_t asked = (major << 16) | (minor & 0xFFFF);
    return asked <= lib().apiVersion || lib().acceptsNewer ? 1 : 0;
}
#endif

SUBSTITUTE_EXPORT uint32_t QDDFU_GetUniCharSize() {
    // One-byte characters, matching the char buffers the string properties fill.
    return 1;
}

SUBSTITUTE_EXPORT const char* QDDFU_GetErrorText(uint32_t status) {
    switch (status) {
    case TSTATUS_SUCCESS:
        return "success";
    case TSTATUS_FAILED:
        return "general failure";
    case TSTATUS_NO_MEMORY:
        return "out of memory";
    case TSTATUS_INVALID_HANDLE:
        return "invalid handle";
    // download builds this value from TSTATUS_DFU_STATE_ERROR and the device's bStatus; 7 is
    // errVERIFY in DFU 1.1.
    case TSTATUS_DFU_STATE_ERROR | 7:
        return "device reported errVERIFY";
    default:
        return "unknown status";
    }
}

// Accepts any arguments and writes nothing.
SUBSTITUTE_EXPORT uint32_t QDDFU_StartFileLogging(const char*, uint32_t) {
    return TSTATUS_SUCCESS;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_EnumerateUsbDfuDevices(const char* filter, uint32_t* enumeration,
                                                        uint32_t* count, uint32_t, uint32_t,
                                                        uint32_t) {
    // Logged before the injected fault and the checks, so a test also sees calls that fail;
    // newlines are written as \n to keep one log line per call.
    std::string line = "QDDFU_EnumerateUsbDfuDevices filter=";
    for (const char* c = filter != nullptr ? filter : "(null)"; *c != '\0'; ++c) {
        line += *c == '\n' ? std::string("\\n") : std::string(1, *c);
    }
    record(std::move(line));
    if (auto status = injected("QDDFU_EnumerateUsbDfuDevices")) {
        return *status;
    }
    if (filter == nullptr || enumeration == nullptr || count == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    const auto pairs = parseFilter(filter);
    if (!pairs) {
        return TSTATUS_INVALID_FORMAT;
    }
    std::vector<Listed> matching;
    for (auto& d : busDevices()) {
        const bool accepted = std::any_of(pairs->begin(), pairs->end(), [&](const auto& p) {
            // A PID of 0xFFFF in a pair matches every product of that vendor.
            return p.first == d.vid && (p.second == d.pid || p.second == 0xFFFF);
        });
        if (accepted) {
            matching.push_back(std::move(d));
        }
    }
    // The devices are listed without the lock; only storing the snapshot and handing out the
    // handle take it.
    std::lock_guard lock(lib().mutex);
    *enumeration = lib().nextHandle++;
    *count = static_cast<uint32_t>(matching.size());
    lib().enumerations[*enumeration] = std::move(matching);
    return TSTATUS_SUCCESS;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_CloseEnumeration(uint32_t enumeration) {
    std::lock_guard lock(lib().mutex);
    return lib().enumerations.erase(enumeration) == 1 ? TSTATUS_SUCCESS : TSTATUS_INVALID_HANDLE;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_CompareDeviceInstance(uint32_t device, uint32_t enumeration,
                                                       uint32_t index, uint32_t* same) {
    std::lock_guard lock(lib().mutex);
    auto d = lib().devices.find(device);
    auto e = lib().enumerations.find(enumeration);
    // A null `same` is reported as an invalid handle, not as an invalid parameter.
    if (d == lib().devices.end() || e == lib().enumerations.end() || same == nullptr) {
        return TSTATUS_INVALID_HANDLE;
    }
    if (index >= e->second.size()) {
        return TSTATUS_INVALID_INDEX;
    }
    *same = d->second->listed.device == e->second[index].device ? 1 : 0;
    return TSTATUS_SUCCESS;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_OpenDevice(uint32_t enumeration, uint32_t index, uint32_t* device,
                                            uint32_t) {
    if (auto status = injected("QDDFU_OpenDevice")) {
        return *status;
    }
    if (device == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(lib().mutex);
    auto e = lib().enumerations.find(enumeration);
    if (e == lib().enumerations.end()) {
        return TSTATUS_INVALID_HANDLE;
    }
    if (index >= e->second.size()) {
        return TSTATUS_INVALID_INDEX;
    }
    auto opened = std::make_shared<OpenDevice>();
    // A copy of what the enumeration learnt; properties and mode are not read again from the
    // device while the handle is open.
    opened->listed = e->second[index];
    *device = lib().nextHandle++;
    lib().devices[*device] = std::move(opened);
    // The serial in the log line comes from the enumeration, so tests can tell which device was
    // opened.
    lib().log.push_back("QDDFU_OpenDevice serial=" + e->second[index].serial);
    return TSTATUS_SUCCESS;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_CloseDevice(uint32_t device) {
    auto opened = findDevice(device);
    if (!opened) {
        return TSTATUS_INVALID_HANDLE;
    }
    // A real library would not leave its transfer running on a closed handle either.
    stopUpgrade(*opened);
    // The device is only erased after its upgrade thread has been joined, so the handle stays
    // visible until then.
    std::lock_guard lock(lib().mutex);
    lib().devices.erase(device);
    lib().log.push_back("QDDFU_CloseDevice serial=" + opened->listed.serial);
    return TSTATUS_SUCCESS;
}

// Compares objects, so a device that went away and came back as a new object on the bus counts as
// removed.
SUBSTITUTE_EXPORT uint32_t QDDFU_CheckDeviceConnection(uint32_t device) {
    auto opened = findDevice(device);
    if (!opened) {
        return TSTATUS_INVALID_HANDLE;
    }
    const auto bus = EmulatedBus::installed();
    if (bus) {
        for (auto id : bus->devices()) {
            if (bus->device(id) == opened->listed.device) {
                return TSTATUS_SUCCESS;
            }
        }
    }
    return TSTATUS_DEVICE_REMOVED;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetDevicePropertyUint(uint32_t device, uint32_t property,
                                                       uint32_t* value) {
    if (auto status = injected("QDDFU_GetDevicePropertyUint")) {
        return *status;
    }
    auto opened = findDevice(device);
    if (!opened || value == nullptr) {
        // A valid handle with a null `value` gives an invalid parameter; an unknown handle wins
        // over that.
        return opened ? TSTATUS_INVALID_PARAMETER : TSTATUS_INVALID_HANDLE;
    }
    const Listed& d = opened->listed;
    switch (property) {
    case QDDfuProperty::kVendorId:
        *value = d.vid;
        return TSTATUS_SUCCESS;
    case QDDfuProperty::kProductId:
        *value = d.pid;
        return TSTATUS_SUCCESS;
    case QDDfuProperty::kReleaseNumber:
        *value = d.bcdDevice;
        return TSTATUS_SUCCESS;
    case QDDfuProperty::kDeviceMode:
        *value = d.dfuMode ? QDDfuProperty::kModeDfu : QDDfuProperty::kModeApplication;
        return TSTATUS_SUCCESS;
    default:
        return TSTATUS_INVALID_PARAMETER;
    }
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetDevicePropertyString(uint32_t device, uint32_t property,
                                                         char* buffer, uint32_t size) {
    if (auto status = injected("QDDFU_GetDevicePropertyString")) {
        return *status;
    }
    auto opened = findDevice(device);
    if (!opened) {
        return TSTATUS_INVALID_HANDLE;
    }
    const Listed& d = opened->listed;
    switch (property) {
    case QDDfuProperty::kManufacturer:
        return copyText(d.manufacturer, buffer, size);
    case QDDfuProperty::kProduct:
        return copyText(d.product, buffer, size);
    case QDDfuProperty::kSerialNumber:
        return copyText(d.serial, buffer, size);
    default:
        return TSTATUS_INVALID_PARAMETER;
    }
}

#ifndef SUBSTITUTE_OMIT_1_14
SUBSTITUTE_EXPORT uint32_t QDDFU_InterfaceVendorInRequest(uint32_t device, uint32_t bRequest,
                                                          uint32_t value, uint32_t index,
                                                          void* buffer, uint32_t length,
                                                          uint32_t* transferred, uint32_t) {
    auto opened = findDevice(device);
    // wLength is 16 bits, so longer requests are refused before anything is sent.
    if (!opened || (buffer == nullptr && length != 0) || length > 0xFFFF) {
        return opened ? TSTATUS_INVALID_PARAMETER : TSTATUS_INVALID_HANDLE;
    }
    const ControlReply reply =
        request(*opened->listed.device, kVendorIn, static_cast<uint8_t>(bRequest),
                static_cast<uint16_t>(value), static_cast<uint16_t>(index), {},
                static_cast<uint16_t>(length));
    // request already cut the reply to `length`, so the copy fits the caller's buffer.
    if (reply.outcome == ControlOutcome::Ack && !reply.data.empty()) {
        std::memcpy(buffer, reply.data.data(), reply.data.size());
    }
    // Reports the bytes received, which is 0 when the device stalled or timed out.
    if (transferred != nullptr) {
        *transferred = static_cast<uint32_t>(reply.data.size());
    }
    return statusOf(reply.outcome);
}

SUBSTITUTE_EXPORT uint32_t QDDFU_InterfaceVendorOutRequest(uint32_t device, uint32_t bRequest,
                                                           uint32_t value, uint32_t index,
                                                           const void* buffer, uint32_t length,
                                                           uint32_t* transferred, uint32_t) {
    auto opened = findDevice(device);
    if (!opened || (buffer == nullptr && length != 0) || length > 0xFFFF) {
        return opened ? TSTATUS_INVALID_PARAMETER : TSTATUS_INVALID_HANDLE;
    }
    const ControlReply reply =
        request(*opened->listed.device, kVendorOut, static_cast<uint8_t>(bRequest),
                static_cast<uint16_t>(value), static_cast<uint16_t>(index),
                std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), length));
    if (transferred != nullptr) {
        *transferred = reply.outcome == ControlOutcome::Ack ? length : 0;
    }
    return statusOf(reply.outcome);
}
#endif

SUBSTITUTE_EXPORT uint32_t QDDFU_RebootDevice(uint32_t device, uint32_t mode, uint32_t flags) {
    // Logged before any check, so refused and failing calls appear in the log too.
    record("QDDFU_RebootDevice mode=" + std::to_string(mode) + " flags=" + std::to_string(flags));
    if (auto status = injected("QDDFU_RebootDevice")) {
        return *status;
    }
    auto opened = findDevice(device);
    if (!opened) {
        return TSTATUS_INVALID_HANDLE;
    }
    const Listed& d = opened->listed;
    const bool toDfu = mode == QDDfuProperty::kModeDfu;
    if (!toDfu && mode != QDDfuProperty::kModeApplication) {
        return TSTATUS_INVALID_PARAMETER;
    }
    // Asking for the mode the device was listed in does nothing and gives TSTATUS_ALREADY_DONE.
    if (toDfu == d.dfuMode) {
        return TSTATUS_ALREADY_DONE;
    }
    // The flag chooses the family's vendor restart; without it a DFU_DETACH asks for DFU mode.
    ControlReply reply;
    if (toDfu && flags == 0) {
        // wValue carries the detach timeout from the functional descriptor; leaving DFU mode
        // always uses the vendor restart, whatever the flags.
        reply = request(*d.device, kClassOut, kDetach, d.detachTimeout, d.dfuInterface);
    } else {
        reply = request(*d.device, kClassOut, toDfu ? kRestartIntoDfu : kRestartIntoApplication, 0,
                        d.dfuInterface);
    }
    return statusOf(reply.outcome);
}

SUBSTITUTE_EXPORT uint32_t QDDFU_StartUpgrade(uint32_t device, uint32_t image, uint32_t,
                                              uint32_t flags) {
    record("QDDFU_StartUpgrade flags=" + std::to_string(flags));
    if (auto status = injected("QDDFU_StartUpgrade")) {
        return *status;
    }
    auto opened = findDevice(device);
    // The lock is held from the image lookup until the thread is started, so no other call sees a
    // half-built Upgrade.
    std::lock_guard lock(lib().mutex);
    auto img = lib().images.find(image);
    if (!opened || img == lib().images.end()) {
        return TSTATUS_INVALID_HANDLE;
    }
    if (!opened->listed.dfuMode) {
        return TSTATUS_INVALID_MODE;
    }
    // An upgrade stays attached even after it finished or failed, until QDDFU_FinishUpgrade or
    // QDDFU_CloseDevice removes it, so a second start before that is busy.
    if (opened->upgrade) {
        return TSTATUS_BUSY;
    }
    opened->upgrade = std::make_unique<Upgrade>();
    Upgrade* u = opened->upgrade.get();
    u->total = img->second->size();
    // The thread gets its own copy of the listing and shares the image bytes, so unloading the
    // image handle meanwhile does not take the data away; `u` stays valid because stopUpgrade
    // joins the thread before the Upgrade is destroyed.
    u->thread = std::thread([u, listed = opened->listed, bytes = img->second] {
        const uint32_t result = download(*u, listed, *bytes);
        u->error = result;
        u->state =
            result == TSTATUS_SUCCESS ? QDDfuUpgradeState::kFinished : QDDfuUpgradeState::kFailed;
    });
    return TSTATUS_SUCCESS;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetUpgradeStatus(uint32_t device, uint32_t* state,
                                                  uint64_t* bytesDone, uint64_t* bytesTotal,
                                                  uint32_t* errorCode) {
    if (auto status = injected("QDDFU_GetUpgradeStatus")) {
        return *status;
    }
    auto opened = findDevice(device);
    if (!opened) {
        return TSTATUS_INVALID_HANDLE;
    }
    // Held while reading so stopUpgrade cannot move the Upgrade away mid-read.
    std::lock_guard lock(lib().mutex);
    if (!opened->upgrade) {
        return TSTATUS_NOT_ALLOWED;
    }
    const Upgrade& u = *opened->upgrade;
    const uint32_t s = u.state.load();
    if (state != nullptr) {
        *state = s;
    }
    if (bytesDone != nullptr) {
        *bytesDone = u.done.load();
    }
    if (bytesTotal != nullptr) {
        *bytesTotal = u.total.load();
    }
    // The error code is only written for a failed upgrade; other states leave *errorCode as it
    // was.
    if (errorCode != nullptr && s == QDDfuUpgradeState::kFailed) {
        *errorCode = u.error.load();
    }
    return TSTATUS_SUCCESS;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_FinishUpgrade(uint32_t device, uint32_t flags) {
    record("QDDFU_FinishUpgrade flags=" + std::to_string(flags));
    if (auto status = injected("QDDFU_FinishUpgrade")) {
        return *status;
    }
    auto opened = findDevice(device);
    if (!opened) {
        return TSTATUS_INVALID_HANDLE;
    }
    // Aborts the upgrade if it still runs, waits for its thread and clears it; it succeeds also
    // when no upgrade was started.
    stopUpgrade(*opened);
    return TSTATUS_SUCCESS;
}

#ifndef SUBSTITUTE_OMIT_1_16
SUBSTITUTE_EXPORT uint32_t QDDFU_StartReadout(uint32_t, uint32_t, uint32_t) {
    return TSTATUS_NOT_SUPPORTED;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetReadoutStatus(uint32_t, uint32_t*, uint64_t*, uint64_t*,
                                                  uint32_t*) {
    return TSTATUS_NOT_SUPPORTED;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_FinishReadout(uint32_t, uint32_t*) {
    return TSTATUS_NOT_SUPPORTED;
}
#endif

#ifndef SUBSTITUTE_OMIT_1_17
SUBSTITUTE_EXPORT uint32_t QDDFU_GetTargetImagePropertyUint(uint32_t, uint32_t, uint32_t,
                                                            uint32_t*) {
    return TSTATUS_NOT_SUPPORTED;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetTargetImagePropertyUint64(uint32_t, uint32_t, uint32_t,
                                                              uint64_t*) {
    return TSTATUS_NOT_SUPPORTED;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetTargetImagePropertyString(uint32_t, uint32_t, uint32_t, char*,
                                                              uint32_t) {
    return TSTATUS_NOT_SUPPORTED;
}
#endif

namespace {
// Takes a handle from the shared counter and logs the image's size, so a test can check how many
// bytes were loaded.
uint32_t addImage(std::vector<uint8_t> bytes, uint32_t* image) {
    std::lock_guard lock(lib().mutex);
    *image = lib().nextHandle++;
    lib().images[*image] = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    lib().log.push_back("QDDFU_LoadFirmware size=" + std::to_string(lib().images[*image]->size()));
    return TSTATUS_SUCCESS;
}
} // namespace

SUBSTITUTE_EXPORT uint32_t QDDFU_LoadFirmwareImageFromFile(const char* path, uint32_t,
                                                           uint32_t* image) {
    if (path == nullptr || image == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return TSTATUS_OPEN_FILE_FAILED;
    }
    // Reads the whole file as bytes; an empty file gives an empty image, whose upgrade sends only
    // the final zero-length DNLOAD.
    return addImage(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), image);
}

SUBSTITUTE_EXPORT uint32_t QDDFU_LoadFirmwareFromBuffer(const void* data, uint64_t size, uint32_t,
                                                        uint32_t* image, uint32_t) {
    if (auto status = injected("QDDFU_LoadFirmwareFromBuffer")) {
        return *status;
    }
    // A null pointer is only refused together with a non-zero size, so (nullptr, 0) loads an empty
    // image.
    if ((data == nullptr && size != 0) || image == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    return addImage(std::vector<uint8_t>(bytes, bytes + size), image);
}

#ifndef SUBSTITUTE_OMIT_1_16
SUBSTITUTE_EXPORT uint32_t QDDFU_StoreFirmwareInBuffer(uint32_t image, void* buffer, uint64_t size,
                                                       uint64_t* written) {
    std::lock_guard lock(lib().mutex);
    auto img = lib().images.find(image);
    if (img == lib().images.end()) {
        return TSTATUS_INVALID_HANDLE;
    }
    // A null buffer is reported as too small, the same as a short one.
    if (buffer == nullptr || size < img->second->size()) {
        return TSTATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, img->second->data(), img->second->size());
    if (written != nullptr) {
        *written = img->second->size();
    }
    return TSTATUS_SUCCESS;
}
#endif

// Logged before the handle is checked, so unloading an unknown handle is logged as well.
SUBSTITUTE_EXPORT uint32_t QDDFU_UnloadFirmwareImage(uint32_t image) {
    std::lock_guard lock(lib().mutex);
    lib().log.push_back("QDDFU_UnloadFirmwareImage");
    return lib().images.erase(image) == 1 ? TSTATUS_SUCCESS : TSTATUS_INVALID_HANDLE;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetImagePropertyUint(uint32_t, uint32_t, uint32_t*) {
    return TSTATUS_NOT_SUPPORTED;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetImagePropertyUint64(uint32_t image, uint32_t, uint64_t* value) {
    // The only image property this stand-in knows is the size.
    std::lock_guard lock(lib().mutex);
    auto img = lib().images.find(image);
    // The property number is ignored; a null `value` is reported as an invalid handle.
    if (img == lib().images.end() || value == nullptr) {
        return TSTATUS_INVALID_HANDLE;
    }
    *value = img->second->size();
    return TSTATUS_SUCCESS;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_GetImagePropertyString(uint32_t, uint32_t, char*, uint32_t) {
    return TSTATUS_NOT_SUPPORTED;
}

SUBSTITUTE_EXPORT uint32_t QDDFU_RegisterDeviceChangeCallback(QDDFU_DeviceChangeCallback_t callback,
                                                              void* context) {
    std::lock_guard lock(lib().mutex);
    lib().callback = callback;
    lib().callbackContext = context;
    return TSTATUS_SUCCESS;
}

#ifndef SUBSTITUTE_OMIT_UNREGISTER_CALLBACK
SUBSTITUTE_EXPORT uint32_t QDDFU_UnregisterDeviceChangeCallback() {
    std::lock_guard lock(lib().mutex);
    lib().callback = nullptr;
    lib().callbackContext = nullptr;
    return TSTATUS_SUCCESS;
}
#endif

// ---------------------------------------------------------------------------------------
// Test controls

SUBSTITUTE_EXPORT void QDDFUSUB_Reset() {
    // Handles, the registered callback and running upgrades are left as they are; the sleep hook
    // goes back to real sleeps.
    std::lock_guard lock(lib().mutex);
    lib().apiVersion = SUBSTITUTE_API_VERSION;
    lib().acceptsNewer = SUBSTITUTE_ACCEPTS_NEWER != 0;
    lib().faults.clear();
    lib().log.clear();
    lib().failUpgradeAt.reset();
    lib().pauseAt.reset();
    lib().resumed = false;
    sleepHook = nullptr;
}

SUBSTITUTE_EXPORT void QDDFUSUB_SetApiVersion(uint32_t version, uint32_t acceptsNewer) {
    std::lock_guard lock(lib().mutex);
    lib().apiVersion = version;
    lib().acceptsNewer = acceptsNewer != 0;
}

SUBSTITUTE_EXPORT void QDDFUSUB_FailCall(const char* function, uint32_t status,
                                         uint32_t afterCalls) {
    std::lock_guard lock(lib().mutex);
    // Replaces any fault set before for the same function, restarting its count.
    lib().faults[function] = Fault{status, afterCalls};
}

SUBSTITUTE_EXPORT void QDDFUSUB_FailUpgradeAt(uint64_t offset, uint32_t errorCode) {
    std::lock_guard lock(lib().mutex);
    // Armed for whichever upgrade reaches a checkpoint at or past the offset first.
    lib().failUpgradeAt = std::make_pair(offset, errorCode);
}

SUBSTITUTE_EXPORT void QDDFUSUB_PauseUpgradeAt(uint64_t offset) {
    std::lock_guard lock(lib().mutex);
    lib().pauseAt = offset;
    // Clears an earlier resume so it cannot end the new pause before it starts.
    lib().resumed = false;
}

SUBSTITUTE_EXPORT void QDDFUSUB_ResumeUpgrade() {
    {
        std::lock_guard lock(lib().mutex);
        // Set under the lock before the notify, so a checkpoint that is just about to wait still
        // sees it.
        lib().resumed = true;
    }
    lib().resume.notify_all();
}

SUBSTITUTE_EXPORT void QDDFUSUB_SetSleep(void (*sleep)(uint32_t ms)) {
    sleepHook = sleep;
}

SUBSTITUTE_EXPORT uint32_t QDDFUSUB_OpenHandles() {
    std::lock_guard lock(lib().mutex);
    // Counts enumerations, devices and images alike, e.g. one enumeration, one open device and two
    // images give 4.
    return static_cast<uint32_t>(lib().enumerations.size() + lib().devices.size() +
                                 lib().images.size());
}

SUBSTITUTE_EXPORT uint32_t QDDFUSUB_CallLog(char* buffer, uint32_t size) {
    std::lock_guard lock(lib().mutex);
    std::string text;
    for (const auto& line : lib().log) {
        text += line;
        text += '\n';
    }
    // The buffer must hold the text and its terminator, else nothing is copied; e.g. the lines "A"
    // and "BC" make "A\nBC\n", the call returns 6, and a size of 6 receives it.
    if (buffer != nullptr && size > text.size()) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return static_cast<uint32_t>(text.size() + 1);
}
