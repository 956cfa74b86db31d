/*
 * Emulates a USB bus inside the process. Plugged devices live in slots that cache their
 * descriptors, registry properties, interface claims and counters, and each attach or detach is
 * published as an Arrived or Removed event to every live hot-plug monitor. Control transfers go
 * through Impl::transfer, which counts them, may detach the slot on a countdown, answers
 * descriptor requests from the cache or an interceptor, and hands every other request to the
 * device. Restarting devices queue departures and returns in pending_, which replugDue drains; it
 * is called from a lazily started thread, from monitor waits and from devices(). mutex_ guards bus
 * state, and replugMutex_ keeps plug and re-plugs from interleaving.
 */
#include "transport/usb/emulation/EmulatedBus.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/KernelInterfaceRules.h"
#include "transport/usb/UsbDescriptors.h"
#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/emulation/EmulatedRequestInterceptor.h"
#include "transport/usb/emulation/EmulatedUsbOs.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace ORV::Emulation {

using namespace Pellix::IOReturn;
using Pellix::RegistryEvent;
using Pellix::TSTATUS;
namespace Keys = Pellix::RegistryKeys;
namespace Desc = Pellix::UsbDescriptors;

// Arrivals and removals queued for one hot-plug listener.
class EmulatedBusMonitor {
public:
    // Events that arrive after stop() are dropped, so a stopped listener never grows its queue.
    // The notify happens after the lock is released, so a woken waiter does not block on the mutex
    // at once.
    void push(const RegistryEvent& event) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            queue_.push_back(event);
        }
        wake_.notify_all();
    }

    // A negative timeout waits without limit, and 0 only polls. A timeout with nothing queued
    // still returns true and leaves events unchanged. Events are appended, never replacing what
    // the caller already holds. The result is false only once stopped, and stop() has already
    // discarded whatever was queued.
    bool wait(std::vector<RegistryEvent>& events, int timeoutMs) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return stopped_ || !queue_.empty(); };
        if (timeoutMs < 0) {
            wake_.wait(lock, ready);
        } else {
            wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        if (stopped_) {
            return false;
        }
        events.insert(events.end(), queue_.begin(), queue_.end());
        queue_.clear();
        return true;
    }

    // Clearing the queue discards undelivered events. Waking every waiter makes each blocked
    // wait() return false.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            queue_.clear();
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<RegistryEvent> queue_;
    bool stopped_ = false;
};

namespace {

// The handle owns the listener through a shared_ptr, while the bus keeps only weak_ptrs in
// monitors_, so dropping the handle is what ends delivery. The weak bus pointer lets a handle
// outlive the bus without keeping it alive.
class MonitorHandle final : public Pellix::IUsbRegistryMonitor {
public:
    MonitorHandle(std::shared_ptr<EmulatedBusMonitor> monitor, std::weak_ptr<EmulatedBus::Impl> bus)
        : monitor_(std::move(monitor)), bus_(std::move(bus)) {}
    ~MonitorHandle() override {
        // Stopping first makes any thread still blocked in wait() return false before the listener
        // is removed from the bus.
        monitor_->stop();
        // The bus lets go of the listener now, not at its next plug or unplug: a quiet bus
        // would otherwise keep every monitor that was ever made.
        if (auto bus = bus_.lock()) {
            bus->removeMonitor(monitor_);
        }
    }
    bool WaitForEvents(std::vector<RegistryEvent>& events, int timeoutMs) override {
        // A restarted device that is due back arrives before anything is reported.
        if (auto bus = bus_.lock()) {
            bus->replugDue();
        }
        // Returns false after Stop() or destruction of this handle; otherwise it returns true with
        // whatever events were queued, possibly none.
        return monitor_->wait(events, timeoutMs);
    }
    void Stop() override { monitor_->stop(); }

private:
    std::shared_ptr<EmulatedBusMonitor> monitor_;
    std::weak_ptr<EmulatedBus::Impl> bus_;
};

// UTF-16 as the registry's UTF-8 strings; unpaired surrogates become U+FFFD.
std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one forms a single code point; for example 0xD83D
        // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate of either kind
        // falls through to U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The code point is written in one to four bytes depending on its range; for example
        // U+00E9 becomes 0xC3 0xA9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

uint8_t SpeedCode(UsbSpeed speed) {
    switch (speed) {
    case UsbSpeed::Low:
        return 0;
    case UsbSpeed::Full:
        return 1;
    case UsbSpeed::High:
        return 2;
    case UsbSpeed::Super:
        return 3;
    }
    // Reached only for a value outside the named enumerators, which is reported like Full speed.
    return 1;
}

Pellix::PropertyDictionary ReadProperties(EmulatedUsbDevice& device,
                                          const std::vector<uint8_t>& deviceDescriptor,
                                          uint8_t address) {
    // Location, speed, bus number and address are always set. Identity and string keys are added
    // only when the device descriptor parses.
    Pellix::PropertyDictionary p;
    const uint32_t location = device.locationId();
    p.setNumber(Keys::kLocationId, location);
    p.setNumber(Keys::kDeviceSpeed, SpeedCode(device.speed()));
    // The bus number is the top byte of the location id; for example 0x14200000 gives 0x14.
    p.setNumber(Keys::kBusNumber, location >> 24);
    p.setNumber(Keys::kDeviceAddress, address);
    auto fields = Desc::ParseDeviceDescriptor(deviceDescriptor);
    if (!fields) {
        return p; // an unusable descriptor: the entry exists, without an identity
    }
    p.setNumber(Keys::kVendorId, fields->idVendor);
    p.setNumber(Keys::kProductId, fields->idProduct);
    p.setNumber(Keys::kReleaseNumber, fields->bcdDevice);
    p.setNumber(Keys::kDeviceClassCode, fields->bDeviceClass);
    p.setNumber(Keys::kDeviceSubClass, fields->bDeviceSubClass);
    p.setNumber(Keys::kDeviceProtocol, fields->bDeviceProtocol);
    p.setNumber(Keys::kNumConfigurations, fields->bNumConfigurations);
    const auto languages = device.languages();
    // Strings are fetched in the first language the device lists, or in 0x0409 when it lists none.
    const uint16_t language = languages.empty() ? 0x0409 : languages.front();
    auto putString = [&](const char* key, uint8_t index) {
        // Index 0 means the descriptor names no string. A string the device does not return simply
        // leaves its key absent.
        if (index == 0) {
            return;
        }
        if (auto text = device.stringDescriptor(index, language)) {
            p.setString(key, ToUtf8(*text));
        }
    };
    putString(Keys::kVendorString, fields->iManufacturer);
    putString(Keys::kProductString, fields->iProduct);
    putString(Keys::kSerialNumberString, fields->iSerialNumber);
    return p;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Impl

EmulatedBus::Impl::Impl() = default;

EmulatedBus::Impl::~Impl() {
    {
        // Setting stopping_ makes scheduleLocked and departLocked do nothing further and ends
        // replugLoop. Clearing pending_ drops every departure and return still due.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    replugWake_.notify_all();
    // The join is required because the thread captures this and must not outlive the Impl.
    if (replugThread_.joinable()) {
        replugThread_.join();
    }
}

EmulatedBus::DeviceId EmulatedBus::Impl::plug(std::shared_ptr<EmulatedUsbDevice> device,
                                              const PlugOptions& options) {
    // A null device is refused with id 0, and nothing is published.
    if (!device) {
        return 0;
    }
    // No re-plug of the bus runs meanwhile: the one this plug-in supersedes would attach the
    // device a second time.
    std::lock_guard replugging(replugMutex_);
    // Pending entries for the device are removed before powerUp. Otherwise a scheduled departure
    // could detach this new slot, or a scheduled return could attach the device again.
    if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(device.get())) {
        {
            // Plugged in by hand: its restart is over, and with it a departure or return
            // still due.
            std::lock_guard lock(mutex_);
            std::erase_if(pending_, [&](const PendingReplug& p) { return p.device == device; });
        }
        restarting->powerUp();
    }
    return attach(std::move(device), options);
}

EmulatedBus::DeviceId EmulatedBus::Impl::attach(std::shared_ptr<EmulatedUsbDevice> device,
                                                const PlugOptions& options) {
    // The slot is fully populated before it enters slots_ and is published. Monitors and transfers
    // therefore never see a half-built slot. Only the id is taken under the lock.
    auto slot = std::make_shared<Slot>();
    slot->options = options;
    slot->pluggedAt = Support::processClock()->now();
    slot->accessibleFrom = slot->pluggedAt + options.inaccessibleFor;
    {
        std::lock_guard lock(mutex_);
        slot->id = nextId_++;
    }
    // The address stays within 1..127; for example id 1 gives 2, id 126 gives 127, and id 127
    // wraps to 1.
    slot->address = static_cast<uint8_t>(slot->id % 127 + 1);
    slot->key = "emulated-usb:" + std::to_string(slot->id);
    slot->device = std::move(device);
    // What an operating system reads at enumeration, read once and without the bus lock.
    slot->deviceDescriptor = slot->device->deviceDescriptor();
    slot->rawConfiguration = slot->device->configurationDescriptor();
    // rawConfiguration is served as read to descriptor requests, while interface lookups use only
    // the normalised copy. That copy stays empty when normalisation fails.
    if (auto normalised = Desc::NormaliseConfiguration(slot->rawConfiguration)) {
        slot->configuration = std::move(*normalised);
    }
    slot->properties = ReadProperties(*slot->device, slot->deviceDescriptor, slot->address);
    slot->currentConfiguration = Desc::ConfigurationValue(slot->configuration);
    // Interfaces the audio driver would bind are recorded only when the options ask for it and a
    // configuration is active. Claims on them then fail as busy, and setConfiguration is refused
    // for as long as any are recorded.
    if (options.audioDriver && slot->currentConfiguration != 0) {
        for (const auto& f : Desc::ListInterfaces(slot->configuration, true)) {
            if (Pellix::KernelInterfaceRules::IsAudioDriverInterface(f)) {
                slot->audioDriverInterfaces.insert(f.bInterfaceNumber);
            }
        }
    }
    if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(slot->device.get())) {
        // The handler holds only weak pointers, so it keeps neither the bus nor the device alive.
        // A restart reported after either is gone does nothing.
        restarting->setRestartHandler(
            [bus = weak_from_this(), device = std::weak_ptr(slot->device)](
                const EmulatedRestartingDevice::Restart& restart) {
                if (auto self = bus.lock()) {
                    self->restarted(device, restart);
                }
            });
    }

    // Insertion and the Arrived event share one lock hold, so monitors see events in the same
    // order as slots_ changes.
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
    publishLocked(RegistryEvent{RegistryEvent::Kind::Arrived, {slot->key, slot->properties}});
    return slot->id;
}

EmulatedBus::Impl::SlotPtr EmulatedBus::Impl::findLocked(DeviceId id) const {
    // The caller must hold mutex_. The search is linear, and an id that was detached is no longer
    // found, so the result is nullptr.
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](auto& s) { return s->id == id; });
    return it == slots_.end() ? nullptr : *it;
}

void EmulatedBus::Impl::detachLocked(const SlotPtr& slot) {
    // The attached flag makes detaching idempotent. A slot reached by unplug, by the countdown and
    // by a Disconnected reply publishes Removed only once. Holders of the SlotPtr keep the object
    // and see attached false.
    if (!slot->attached) {
        return;
    }
    slot->attached = false;
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
    publishLocked(RegistryEvent{RegistryEvent::Kind::Removed, {slot->key, slot->properties}});
}

void EmulatedBus::Impl::publishLocked(const RegistryEvent& event) {
    // Expired listeners are pruned while publishing. Every push happens under the bus mutex, so
    // all monitors receive events in one order.
    auto it = monitors_.begin();
    while (it != monitors_.end()) {
        if (auto monitor = it->lock()) {
            monitor->push(event);
            ++it;
        } else {
            it = monitors_.erase(it);
        }
    }
}

bool EmulatedBus::Impl::unplug(DeviceId id) {
    // Returns false for an id never issued or already detached.
    std::lock_guard lock(mutex_);
    auto slot = findLocked(id);
    if (!slot) {
        return false;
    }
    detachLocked(slot);
    return true;
}

void EmulatedBus::Impl::unplugAll() {
    std::lock_guard lock(mutex_);
    // pending_ is cleared first so no scheduled return re-attaches a device afterwards. The copy
    // is needed because detachLocked erases from slots_ during the loop.
    pending_.clear();
    auto slots = slots_;
    for (auto& slot : slots) {
        detachLocked(slot);
    }
}

std::vector<EmulatedBus::DeviceId> EmulatedBus::Impl::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceId> ids;
    for (auto& slot : slots_) {
        ids.push_back(slot->id);
    }
    return ids;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedBus::Impl::device(DeviceId id) const {
    std::lock_guard lock(mutex_);
    auto slot = findLocked(id);
    return slot ? slot->device : nullptr;
}

bool EmulatedBus::Impl::disconnectAtTransfer(DeviceId id, uint64_t n) {
    std::lock_guard lock(mutex_);
    auto slot = findLocked(id);
    if (!slot) {
        return false;
    }
    // The countdown is measured in counted control transfers from now. With n = 3, the first two
    // proceed and the third detaches the slot and fails with NoDevice. Setting 0 cancels the
    // countdown.
    slot->disconnectCountdown = n;
    return true;
}

bool EmulatedBus::Impl::setUnderrunOnShortReplies(DeviceId id, bool on) {
    std::lock_guard lock(mutex_);
    auto slot = findLocked(id);
    if (!slot) {
        return false;
    }
    // This affects only IN transfers whose reply is shorter than wLength.
    slot->underrunOnShortReplies = on;
    return true;
}

EmulatedBus::Counters EmulatedBus::Impl::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

EmulatedBus::Counters EmulatedBus::Impl::counters(DeviceId id) const {
    std::lock_guard lock(mutex_);
    auto slot = findLocked(id);
    // An unknown or detached id yields zeroed counters.
    return slot ? slot->counters : Counters{};
}

void EmulatedBus::Impl::resetCounters() {
    std::lock_guard lock(mutex_);
    counters_ = {};
    for (auto& slot : slots_) {
        slot->counters = {};
    }
}

std::vector<EmulatedBus::Impl::AttachedDevice> EmulatedBus::Impl::attached() const {
    std::lock_guard lock(mutex_);
    std::vector<AttachedDevice> result;
    for (auto& slot : slots_) {
        // Each slot is paired with its configuration as one snapshot taken under the lock.
        result.push_back({slot, slot->currentConfiguration});
    }
    return result;
}

TSTATUS EmulatedBus::Impl::countTransfer(const SlotPtr& slot, bool descriptorRequest) {
    std::lock_guard lock(mutex_);
    // A detached slot is not counted at all.
    if (!slot->attached) {
        return kIOReturnNoDevice;
    }
    // Counters rise before the countdown is checked, so the transfer that triggers the detach is
    // still counted.
    ++counters_.controlTransfers;
    ++slot->counters.controlTransfers;
    if (descriptorRequest) {
        ++counters_.descriptorRequests;
        ++slot->counters.descriptorRequests;
    }
    // The short-circuit stops a countdown of 0 from being decremented.
    if (slot->disconnectCountdown != 0 && --slot->disconnectCountdown == 0) {
        detachLocked(slot);
        return kIOReturnNoDevice;
    }
    return kIOReturnSuccess;
}

std::optional<ControlReply> EmulatedBus::Impl::serveDescriptor(const Slot& slot,
                                                               const SetupPacket& setup) {
    // wValue carries the descriptor type in its high byte and the index in its low byte. A nullopt
    // result becomes a stall in transfer().
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
    switch (type) {
    case Desc::kDeviceDescriptorType:
        return ControlReply{ControlOutcome::Ack, slot.deviceDescriptor};
    case Desc::kConfigurationDescriptorType:
        // Only configuration index 0 is served, and only when the device returned configuration
        // bytes.
        if (index == 0 && !slot.rawConfiguration.empty()) {
            return ControlReply{ControlOutcome::Ack, slot.rawConfiguration};
        }
        return std::nullopt;
    case Desc::kStringDescriptorType: {
        if (index == 0) {
            auto languages = slot.device->languages();
            // At most 126 languages are listed, so the length byte 2 + 2 * 126 = 254 still fits in
            // a uint8_t.
            languages.resize(std::min<size_t>(languages.size(), 126));
            std::vector<uint8_t> reply{static_cast<uint8_t>(2 + 2 * languages.size()),
                                       Desc::kStringDescriptorType};
            for (uint16_t id : languages) {
                reply.push_back(static_cast<uint8_t>(id));
                reply.push_back(static_cast<uint8_t>(id >> 8));
            }
            return ControlReply{ControlOutcome::Ack, std::move(reply)};
        }
        // For string requests wIndex carries the language id, which is passed to the device as it
        // stands.
        auto text = slot.device->stringDescriptor(index, setup.wIndex);
        if (!text) {
            return std::nullopt;
        }
        return ControlReply{ControlOutcome::Ack, Desc::BuildStringDescriptor(*text)};
    }
    default:
        return std::nullopt;
    }
}

TSTATUS EmulatedBus::Impl::transfer(const SlotPtr& slot, Pellix::DeviceRequest& request) {
    request.wLenDone = 0;
    // A non-zero length with no buffer is rejected before anything is counted or sent.
    if (request.wLength != 0 && request.data == nullptr) {
        return kIOReturnBadArgument;
    }
    const SetupPacket setup{request.bmRequestType, request.bRequest, request.wValue, request.wIndex,
                            request.wLength};
    // Only this exact request type and request number take the descriptor path. Every other
    // request, including class and vendor ones, goes to device->control.
    const bool descriptorRequest = setup.bmRequestType == 0x80 && setup.bRequest == 6;
    if (TSTATUS status = countTransfer(slot, descriptorRequest); status != kIOReturnSuccess) {
        return status;
    }
    bool underrunOnShort = false;
    {
        std::lock_guard lock(mutex_);
        underrunOnShort = slot->underrunOnShortReplies;
    }

    ControlReply reply;
    if (descriptorRequest) {
        std::optional<ControlReply> answer;
        // An interceptor gets the first answer. If it returns nullopt, the cached descriptors
        // answer next, and anything still unanswered stalls.
        if (auto* interceptor = dynamic_cast<EmulatedRequestInterceptor*>(slot->device.get())) {
            answer = interceptor->intercept(setup);
        }
        if (!answer) {
            answer = serveDescriptor(*slot, setup);
        }
        reply = answer ? std::move(*answer) : ControlReply{ControlOutcome::Stall, {}};
    } else {
        std::span<const uint8_t> out;
        // Only OUT requests pass their data; IN requests and zero-length requests get an empty
        // span.
        if (!setup.isIn() && request.wLength != 0) {
            out = {static_cast<const uint8_t*>(request.data), request.wLength};
        }
        reply = slot->device->control(setup, out);
    }

    switch (reply.outcome) {
    case ControlOutcome::Ack:
        break;
    case ControlOutcome::Stall:
        return kIOUSBPipeStalled;
    case ControlOutcome::Timeout:
        return kIOUSBTransactionTimeout;
    // A device that reports itself gone is detached here, which publishes Removed once.
    case ControlOutcome::Disconnected: {
        std::lock_guard lock(mutex_);
        detachLocked(slot);
        return kIOReturnNoDevice;
    }
    }
    if (!setup.isIn()) {
        // An OUT transfer reports its full length as done, whatever data the reply carries.
        request.wLenDone = request.wLength;
        return kIOReturnSuccess;
    }
    // The copy is cut to wLength. A 9-byte reply to a 64-byte request copies 9 bytes, and returns
    // Underrun only if underrunOnShort is set. An 18-byte reply to an 8-byte request copies 8
    // bytes and succeeds.
    const size_t n = std::min<size_t>(reply.data.size(), request.wLength);
    if (n != 0) {
        std::memcpy(request.data, reply.data.data(), n);
    }
    request.wLenDone = static_cast<uint32_t>(n);
    if (underrunOnShort && n < request.wLength) {
        return kIOReturnUnderrun;
    }
    return kIOReturnSuccess;
}

EmulatedBus::Impl::OpenFile::~OpenFile() {
    // Every interface this file still holds is released, explicit or implicit. This is skipped
    // when the bus is already gone.
    if (auto bus = bus_.lock()) {
        std::lock_guard lock(bus->mutex_);
        bus->releaseAllLocked(*this);
    }
}

TSTATUS EmulatedBus::Impl::openFile(const SlotPtr& slot, std::shared_ptr<OpenFile>& file) {
    // countOpen checks that the slot is attached and its access window has opened. It counts only
    // opens that succeed.
    if (TSTATUS status = countOpen(slot); status != kIOReturnSuccess) {
        return status;
    }
    file = std::make_shared<OpenFile>(weak_from_this(), slot);
    return kIOReturnSuccess;
}

// The interface must exist in the active configuration, across every alternate setting. A repeated
// claim by the holding file succeeds. Explicit claims are counted per file so that releases must
// match them, while implicit claims stay until the file is destroyed.
TSTATUS EmulatedBus::Impl::claimLocked(OpenFile& file, uint8_t interface, bool explicitClaim) {
    Slot& slot = *file.slot();
    if (!slot.attached) {
        return kIOReturnNoDevice;
    }
    bool exists = false;
    if (slot.currentConfiguration != 0) {
        for (const auto& f : Desc::ListInterfaces(slot.configuration, true)) {
            exists = exists || f.bInterfaceNumber == interface;
        }
    }
    if (!exists) {
        return kIOReturnNotFound;
    }
    auto claim = slot.claims.find(interface);
    if (claim == slot.claims.end()) {
        if (slot.audioDriverInterfaces.count(interface) != 0) {
            return kIOReturnBusy; // the kernel's audio driver has it
        }
        slot.claims.emplace(interface, &file);
    } else if (claim->second != &file) {
        return kIOReturnBusy; // another open file has it
    }
    if (explicitClaim) {
        ++file.explicitClaims_[interface];
    }
    return kIOReturnSuccess;
}

void EmulatedBus::Impl::releaseAllLocked(const OpenFile& file) {
    Slot& slot = *file.slot();
    for (auto it = slot.claims.begin(); it != slot.claims.end();) {
        // erase returns the next iterator, so the loop advances without invalidating it.
        it = it->second == &file ? slot.claims.erase(it) : std::next(it);
    }
}

TSTATUS EmulatedBus::Impl::claimInterface(OpenFile& file, uint8_t interface) {
    std::lock_guard lock(mutex_);
    return claimLocked(file, interface, true);
}

void EmulatedBus::Impl::releaseInterface(OpenFile& file, uint8_t interface) {
    std::lock_guard lock(mutex_);
    auto count = file.explicitClaims_.find(interface);
    if (count == file.explicitClaims_.end()) {
        return;
    }
    // The interface is freed only when the explicit count reaches zero; claimed twice and released
    // once, it stays held. The claim entry is removed only if this file is the one holding it.
    if (--count->second == 0) {
        file.explicitClaims_.erase(count);
        auto claim = file.slot()->claims.find(interface);
        if (claim != file.slot()->claims.end() && claim->second == &file) {
            file.slot()->claims.erase(claim);
        }
    }
}

TSTATUS EmulatedBus::Impl::transfer(OpenFile& file, Pellix::DeviceRequest& request) {
    request.wLenDone = 0;
    // Requests addressed to an interface claim it implicitly first, as the kernel rules decide
    // from bmRequestType and wIndex. This can fail when another file or the audio driver holds it.
    if (auto interface = Pellix::KernelInterfaceRules::ImplicitlyClaimedInterface(
            request.bmRequestType, request.wIndex)) {
        std::lock_guard lock(mutex_);
        if (TSTATUS status = claimLocked(file, *interface, false); status != kIOReturnSuccess) {
            // usbfs refuses the submission (EBUSY, ENOENT), which libusb reports as an I/O
            // error; the request never reaches the device.
            return status == kIOReturnNoDevice ? status : kIOReturnIOError;
        }
    }
    return transfer(file.slot(), request);
}

TSTATUS EmulatedBus::Impl::setConfiguration(OpenFile& file, uint8_t value) {
    const SlotPtr& slot = file.slot();
    {
        // Like the kernel: not while any interface is held, by a driver or a program, also
        // for the configuration that is active already.
        std::lock_guard lock(mutex_);
        if (!slot->attached) {
            return kIOReturnNoDevice;
        }
        // Recorded audio driver interfaces count as held even when no file has claimed anything.
        if (!slot->claims.empty() || !slot->audioDriverInterfaces.empty()) {
            return kIOReturnBusy;
        }
    }
    // Like the kernel, refuse a value the descriptors do not offer before asking the device.
    if (value != 0 && value != Desc::ConfigurationValue(slot->configuration)) {
        return kIOReturnBadArgument;
    }
    Pellix::DeviceRequest request;
    request.bmRequestType = 0x00;
    request.bRequest = 9; // SET_CONFIGURATION
    request.wValue = value;
    // The request goes through the slot transfer, so it is counted, can trigger the countdown, and
    // the device may still stall it.
    TSTATUS status = transfer(slot, request);
    if (status == kIOReturnSuccess) {
        std::lock_guard lock(mutex_);
        // Only a successful reply changes the configuration. With 0 stored, claimLocked finds no
        // interfaces afterwards.
        slot->currentConfiguration = value;
    }
    return status;
}

TSTATUS EmulatedBus::Impl::setAlternateSetting(OpenFile& file, uint8_t interface, uint8_t alt) {
    const SlotPtr& slot = file.slot();
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        if (slot->currentConfiguration != 0) {
            // The pair is looked up across all alternate settings of the active configuration.
            for (const auto& f : Desc::ListInterfaces(slot->configuration, false)) {
                known = known || (f.bInterfaceNumber == interface && f.bAlternateSetting == alt);
            }
        }
        // usbfs selects settings only on an interface the file holds, claiming it if free.
        if (TSTATUS status = claimLocked(file, interface, false); status != kIOReturnSuccess) {
            return status;
        }
    }
    if (!known) {
        return kIOReturnBadArgument;
    }
    Pellix::DeviceRequest request;
    request.bmRequestType = 0x01;
    request.bRequest = 11; // SET_INTERFACE
    request.wValue = alt;
    request.wIndex = interface;
    return transfer(slot, request);
}

std::string EmulatedBus::Impl::interfaceDriver(const SlotPtr& slot, uint8_t interface) const {
    std::lock_guard lock(mutex_);
    // The audio driver binding is reported ahead of any file claim. An interface that nobody holds
    // yields an empty string.
    if (slot->audioDriverInterfaces.count(interface) != 0) {
        return "snd-usb-audio";
    }
    if (slot->claims.count(interface) != 0) {
        return Pellix::KernelInterfaceRules::kUsbfsDriver;
    }
    return {};
}

TSTATUS EmulatedBus::Impl::audioStreamRate(const SlotPtr& slot, uint32_t& hertz) const {
    std::lock_guard lock(mutex_);
    // hertz is zeroed first, so the caller sees 0 on every failure. The checks run in the order
    // NoDevice, then NotFound for a slot without audio interfaces, then NotReady while no stream
    // rate is set.
    hertz = 0;
    if (!slot->attached) {
        return kIOReturnNoDevice;
    }
    if (slot->audioDriverInterfaces.empty()) {
        return kIOReturnNotFound;
    }
    if (!slot->audioStreamRate) {
        return kIOReturnNotReady;
    }
    hertz = *slot->audioStreamRate;
    return kIOReturnSuccess;
}

bool EmulatedBus::Impl::setAudioStream(DeviceId id, std::optional<uint32_t> rateHz) {
    std::lock_guard lock(mutex_);
    auto slot = findLocked(id);
    // Only slots with audio driver interfaces accept a stream. nullopt clears the rate, so
    // audioStreamRate then reports NotReady.
    if (!slot || slot->audioDriverInterfaces.empty()) {
        return false;
    }
    slot->audioStreamRate = rateHz;
    return true;
}

bool EmulatedBus::Impl::isAttached(const SlotPtr& slot) const {
    std::lock_guard lock(mutex_);
    return slot->attached;
}

uint8_t EmulatedBus::Impl::currentConfiguration(const SlotPtr& slot) const {
    std::lock_guard lock(mutex_);
    return slot->currentConfiguration;
}

TSTATUS EmulatedBus::Impl::acquireExclusive(const SlotPtr& slot) {
    std::lock_guard lock(mutex_);
    if (!slot->attached) {
        return kIOReturnNoDevice;
    }
    // Only one holder at a time. releaseExclusive clears the flag unconditionally, even on a
    // detached slot.
    if (slot->exclusive) {
        return kIOReturnExclusiveAccess;
    }
    slot->exclusive = true;
    return kIOReturnSuccess;
}

void EmulatedBus::Impl::releaseExclusive(const SlotPtr& slot) {
    std::lock_guard lock(mutex_);
    slot->exclusive = false;
}

TSTATUS EmulatedBus::Impl::countOpen(const SlotPtr& slot) {
    std::lock_guard lock(mutex_);
    if (!slot->attached) {
        return kIOReturnNoDevice;
    }
    // inaccessible refuses opens permanently, and accessibleFrom refuses them until
    // inaccessibleFor has passed since the plug. Refused opens are not counted.
    if (slot->options.inaccessible || Support::processClock()->now() < slot->accessibleFrom) {
        return kIOReturnNotPrivileged; // EACCES from opening the node
    }
    ++counters_.opens;
    ++slot->counters.opens;
    return kIOReturnSuccess;
}

std::unique_ptr<Pellix::IUsbRegistryMonitor> EmulatedBus::Impl::createMonitor() {
    auto monitor = std::make_shared<EmulatedBusMonitor>();
    std::lock_guard lock(mutex_);
    // The bus keeps only a weak pointer, and the returned handle owns the listener.
    monitors_.push_back(monitor);
    return std::make_unique<MonitorHandle>(std::move(monitor), weak_from_this());
}

void EmulatedBus::Impl::removeMonitor(const std::shared_ptr<EmulatedBusMonitor>& monitor) {
    std::lock_guard lock(mutex_);
    // Entries that have expired are pruned along with the one being removed.
    std::erase_if(monitors_, [&](const std::weak_ptr<EmulatedBusMonitor>& entry) {
        const auto listener = entry.lock();
        return !listener || listener == monitor;
    });
}

size_t EmulatedBus::Impl::monitorCount() const {
    std::lock_guard lock(mutex_);
    return monitors_.size();
}

void EmulatedBus::Impl::restarted(const std::weak_ptr<EmulatedUsbDevice>& device,
                                  const EmulatedRestartingDevice::Restart& restart) {
    // Runs from the device's restart handler. A device that no longer exists needs nothing done.
    auto restartedDevice = device.lock();
    if (!restartedDevice) {
        return;
    }
    std::lock_guard lock(mutex_);
    const auto now = Support::processClock()->now();
    // A positive leaveAfter defers the departure; the PendingReplug fields are device, due time,
    // departure flag, return delay and options. Otherwise the device leaves now. A departure's
    // options are left default because departLocked later takes them from the slot.
    if (restart.leaveAfter > Support::Clock::Duration::zero()) {
        scheduleLocked(
            {restartedDevice, now + restart.leaveAfter, true, restart.comeBackAfter, {}});
        return;
    }
    departLocked(restartedDevice, now, restart.comeBackAfter);
}

void EmulatedBus::Impl::departLocked(const std::shared_ptr<EmulatedUsbDevice>& device,
                                     Support::Clock::TimePoint at,
                                     const std::optional<Support::Clock::Duration>& comeBackAfter) {
    // The device's current slot is looked up by device. A device that was unplugged meanwhile, or
    // a bus that is stopping, gets no departure and no return.
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const SlotPtr& s) { return s->device == device; });
    if (it == slots_.end() || stopping_) {
        return; // unplugged meanwhile: nothing comes back
    }
    const SlotPtr slot = *it; // a copy: detaching rearranges slots_
    detachLocked(slot);
    if (comeBackAfter) {
        // The return is timed from the scheduled departure, not from when it ran. A departure due
        // at 100 ms with comeBackAfter 50 ms returns at 150 ms even if it was drained at 130 ms.
        // The slot's plug options carry over.
        scheduleLocked({device, at + *comeBackAfter, false, std::nullopt, slot->options});
    }
}

void EmulatedBus::Impl::scheduleLocked(PendingReplug pending) {
    if (stopping_) {
        return;
    }
    pending_.push_back(std::move(pending));
    // The thread is started on the first scheduled entry only. It captures this, which is why
    // ~Impl joins it.
    if (!replugThread_.joinable()) {
        replugThread_ = std::thread([this] { replugLoop(); });
    }
    replugWake_.notify_all();
}

void EmulatedBus::Impl::replugDue() {
    // replugMutex_ is held for the whole drain so that plug() cannot interleave with a re-attach.
    std::lock_guard replugging(replugMutex_);
    for (;;) {
        PendingReplug next;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                return;
            }
            // The earliest first (the first scheduled among equals); a departure may bring a
            // re-plug that is due at once.
            auto earliest = std::min_element(
                pending_.begin(), pending_.end(),
                [](const PendingReplug& a, const PendingReplug& b) { return a.due < b.due; });
            if (earliest->due > Support::processClock()->now()) {
                return;
            }
            next = std::move(*earliest);
            pending_.erase(earliest);
            if (next.departure) {
                // A departure runs under the lock and may queue a return that is already due,
                // which the continue picks up in the same pass.
                departLocked(next.device, next.due, next.comeBackAfter);
                continue;
            }
        }
        if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(next.device.get())) {
            // Re-enumeration happens before attach, so the descriptors cached in the new slot are
            // the ones read after the restart.
            restarting->reenumerate();
        }
        // attach runs outside mutex_ because it takes that lock itself and calls into the device.
        attach(std::move(next.device), next.options);
    }
}

size_t EmulatedBus::Impl::pendingReplugs() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void EmulatedBus::Impl::replugLoop() {
    // How often a clock that real time does not move (a test's manual clock) is looked at.
    constexpr auto kLookAgain = std::chrono::milliseconds(10);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            replugWake_.wait(lock);
            continue;
        }
        const auto earliest = std::min_element(pending_.begin(), pending_.end(),
                                               [](const PendingReplug& a, const PendingReplug& b) {
                                                   return a.due < b.due;
                                               })
                                  ->due;
        const auto now = Support::processClock()->now();
        if (earliest <= now) {
            // The lock is released because replugDue takes replugMutex_ and then mutex_, which is
            // not recursive.
            lock.unlock();
            replugDue();
            lock.lock();
            continue;
        }
        // The wait lasts until the earliest due time, but never longer than kLookAgain. An entry
        // due in 500 ms is rechecked every 10 ms in case a test clock has moved.
        replugWake_.wait_for(lock, std::min<Support::Clock::Duration>(earliest - now, kLookAgain));
    }
}

// ---------------------------------------------------------------------------------------
// Public face

EmulatedBus::EmulatedBus() : impl_(std::make_shared<Impl>()) {}
EmulatedBus::~EmulatedBus() = default;

namespace {
std::mutex installedBusMutex;
// This is a weak record of the process-wide bus, so installing a bus does not keep it alive.
std::weak_ptr<EmulatedBus> installedBus;
} // namespace

std::shared_ptr<EmulatedBus> EmulatedBus::install() {
    auto bus = std::make_shared<EmulatedBus>();
    install(bus);
    return bus;
}

void EmulatedBus::install(const std::shared_ptr<EmulatedBus>& bus) {
    // A null bus is ignored. Otherwise the emulated OS layer is built on this bus's Impl and
    // installed for the process.
    if (bus) {
        Pellix::InstallUsbOs(Pellix::EmulatedUsbOs::Create(bus->impl()));
        std::lock_guard lock(installedBusMutex);
        installedBus = bus;
    }
}

void EmulatedBus::uninstall() {
    // The OS layer is cleared whether or not a bus was recorded.
    Pellix::InstallUsbOs(nullptr);
    std::lock_guard lock(installedBusMutex);
    installedBus.reset();
}

std::shared_ptr<EmulatedBus> EmulatedBus::installed() {
    std::lock_guard lock(installedBusMutex);
    return installedBus.lock();
}

EmulatedBus::DeviceId EmulatedBus::plug(std::shared_ptr<EmulatedUsbDevice> device) {
    return impl_->plug(std::move(device));
}
EmulatedBus::DeviceId EmulatedBus::plug(std::shared_ptr<EmulatedUsbDevice> device,
                                        const PlugOptions& options) {
    return impl_->plug(std::move(device), options);
}
bool EmulatedBus::setAudioStream(DeviceId id, std::optional<uint32_t> rateHz) {
    return impl_->setAudioStream(id, rateHz);
}
bool EmulatedBus::unplug(DeviceId id) {
    return impl_->unplug(id);
}
void EmulatedBus::unplugAll() {
    impl_->unplugAll();
}
std::vector<EmulatedBus::DeviceId> EmulatedBus::devices() const {
    // A listing like the library's own: a restarted device that is due back is there.
    impl_->replugDue();
    return impl_->devices();
}
std::shared_ptr<EmulatedUsbDevice> EmulatedBus::device(DeviceId id) const {
    return impl_->device(id);
}
bool EmulatedBus::disconnectAtTransfer(DeviceId id, uint64_t n) {
    return impl_->disconnectAtTransfer(id, n);
}
bool EmulatedBus::setUnderrunOnShortReplies(DeviceId id, bool on) {
    return impl_->setUnderrunOnShortReplies(id, on);
}
EmulatedBus::Counters EmulatedBus::counters() const {
    return impl_->counters();
}
EmulatedBus::Counters EmulatedBus::counters(DeviceId id) const {
    return impl_->counters(id);
}
void EmulatedBus::resetCounters() {
    impl_->resetCounters();
}

} // namespace ORV::Emulation
