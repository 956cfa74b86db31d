/*
 * Emulates a USB DFU device for the engine tests. control() records each request under mutex_ and
 * offers it to the test's override first. It then routes the request: restart requests, DFU class
 * requests through a state machine held in state_, phase_ and block_, or a stall. DFU_GETSTATUS
 * answers come from statusLocked, which takes scripted answers per block or for manifestation and
 * may wait on a manual clock or restart the device. restart changes the mode under the lock but
 * unplugs and replugs outside it, since the bus works with the same object. The object must be
 * owned by a shared_ptr before plugInto because both plugging paths call shared_from_this.
 */
#pragma once

#include "firmware/dfu/DfuProtocol.h"
#include "support/Clock.h"

#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/EmulatedUsbDevice.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// A small DFU device for tests of the engine. In application mode it has a vendor interface
// and a DFU run-time interface; in DFU mode one DFU interface (number 0). Its DFU state
// machine answers like a well-behaved device unless a test scripts the DFU_GETSTATUS answers
// of a block or of manifestation, or overrides any request. It records every request, keeps
// the bytes downloaded and serves an image for upload. The vendor restarts (and a
// non-tolerant device with the will-detach bit after manifestation) take it off the bus and
// plug it back in the other mode, unless it is told never to come back.
namespace DfuTest {

using namespace ORV::Emulation;
namespace Dfu = Pellix::Dfu;

// One scripted DFU_GETSTATUS answer. The default is an idle, OK answer with no poll wait.
// statusReply sends only the low 24 bits of pollTimeoutMs.
struct Answer {
    uint8_t bState = Dfu::kDfuIdle;
    uint32_t pollTimeoutMs = 0;
    uint8_t bStatus = Dfu::kOk;
};

// One request as the device received it: the setup packet, plus the data stage of an OUT request.
struct RecordedRequest {
    SetupPacket setup;
    std::vector<uint8_t> data; // the data stage of an OUT request
};

// The worker tests' Plug builds its VID/PID filter from vid, appPid and dfuPid.
struct DfuDeviceOptions {
    uint16_t vid = 0x1234;
    uint16_t appPid = 0x0010;
    uint16_t dfuPid = 0x0011;
    uint16_t bcdDevice = 0x0100;
    uint32_t location = 0x01200000;
    // can download, can upload, manifestation tolerant
    uint8_t attributes = 0x07;
    // Written little-endian into the functional descriptor the device builds.
    uint16_t transferSize = 1024;
    bool startInDfuMode = true;
    // The number of the DFU run-time interface in application mode, and of the DFU
    // interface in DFU mode (0 on the family's devices).
    uint8_t runtimeInterface = 3;
    uint8_t dfuInterface = 0;
};

class ScriptedDfuDevice : public EmulatedUsbDevice,
                          public std::enable_shared_from_this<ScriptedDfuDevice> {
public:
    using Override = std::function<std::optional<ControlReply>(const SetupPacket&)>;

    // The device starts in DFU or application mode as the options say. It must be created through
    // make_shared before plugInto.
    explicit ScriptedDfuDevice(DfuDeviceOptions options = {})
        : options_(options), dfuMode_(options.startInDfuMode) {}

    // Plugs the device into `bus`; it re-plugs itself there when it restarts.
    EmulatedBus::DeviceId plugInto(const std::shared_ptr<EmulatedBus>& bus) {
        {
            // mutex_ is not held across bus->plug, since any call back into the descriptor methods
            // takes the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            bus_ = bus;
        }
        auto id = bus->plug(shared_from_this());
        std::lock_guard lock(mutex_);
        id_ = id;
        return id;
    }

    // --- descriptors ---
    std::vector<uint8_t> deviceDescriptor() const override {
        std::lock_guard lock(mutex_);
        // The PID follows the current mode. bcdDevice_ adds the manifestation count, so the
        // reported version changes after each download.
        const uint16_t pid = dfuMode_ ? options_.dfuPid : options_.appPid;
        return {18,
                1,
                0x00,
                0x02,
                0,
                0,
                0,
                64,
                uint8_t(options_.vid),
                uint8_t(options_.vid >> 8),
                uint8_t(pid),
                uint8_t(pid >> 8),
                uint8_t(bcdDevice_()),
                uint8_t(bcdDevice_() >> 8),
                1,
                2,
                3,
                1};
    }
    // A test-set configuration is returned unchanged, whatever the mode.
    std::vector<uint8_t> configurationDescriptor() const override {
        std::lock_guard lock(mutex_);
        if (configurationOverride_) {
            return *configurationOverride_;
        }
        std::vector<uint8_t> c = {9, 2, 0, 0, 0, 1, 0, 0x80, 50};
        // Appends the DFU functional descriptor, carrying the attribute bits and the transfer size
        // low byte first.
        auto functional = [&] {
            c.insert(c.end(),
                     {9, 0x21, options_.attributes, 0xFF, 0x00, uint8_t(options_.transferSize),
                      uint8_t(options_.transferSize >> 8), 0x10, 0x01});
        };
        if (dfuMode_) {
            c.insert(c.end(), {9, 4, options_.dfuInterface, 0, 0, 0xFE, 0x01, 0x02, 0});
            functional();
            // Byte 4 is the interface count: 1 for the DFU-mode interface, 2 for the vendor and
            // run-time interfaces.
            c[4] = 1;
        } else {
            c.insert(c.end(), {9, 4, 0, 0, 0, 0xFF, 0xF0, 0x00, 0});
            c.insert(c.end(), {9, 4, options_.runtimeInterface, 0, 0, 0xFE, 0x01, 0x01, 0});
            functional();
            c[4] = 2;
        }
        // The total length is known only after every descriptor is appended, so bytes 2 and 3 are
        // patched last, low byte first.
        c[2] = uint8_t(c.size());
        c[3] = uint8_t(c.size() >> 8);
        return c;
    }
    std::optional<std::u16string> stringDescriptor(uint8_t index, uint16_t) const override {
        switch (index) {
        case 1:
            return u"Maker";
        case 2:
            return u"Scripted DFU";
        case 3:
            return u"SN-42";
        default:
            return std::nullopt;
        }
    }
    UsbSpeed speed() const override { return UsbSpeed::High; }
    uint32_t locationId() const override { return options_.location; }

    // --- requests ---
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t> out) override {
        // The override is copied under the lock and called outside it, so an override may itself
        // call test controls that lock mutex_.
        Override override;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the override runs, so overridden requests still show in requests().
            requests_.push_back({setup, {out.begin(), out.end()}});
            override = override_;
        }
        if (override) {
            if (auto reply = override(setup)) {
                return *reply;
            }
        }
        // Bits 0x60 give the request type. Standard requests are acked. Non-class requests stall
        // without going through stallLocked, so state_ stays as it is.
        if ((setup.bmRequestType & 0x60) == 0) {
            return {}; // SET_CONFIGURATION, SET_INTERFACE
        }
        if ((setup.bmRequestType & 0x60) != 0x20) {
            return {ControlOutcome::Stall, {}};
        }
        // Restart requests are handled in either mode and before mutex_ is taken, because restart
        // locks it and unplugs the device.
        switch (setup.bRequest) {
        case Dfu::kRestartIntoDfu:
            restart(true);
            return {};
        case Dfu::kRestartIntoApplication:
            restart(false);
            return {};
        default:
            break;
        }
        std::unique_lock lock(mutex_);
        // In application mode only DETACH is acked. Any other class request stalls and sets state_
        // to error.
        if (!dfuMode_) {
            return setup.bRequest == Dfu::kDetach ? ControlReply{} : stallLocked();
        }
        switch (setup.bRequest) {
        case Dfu::kDnload:
            // DNLOAD is taken only in dfuIDLE or dfuDNLOAD-IDLE.
            if (state_ != Dfu::kDfuIdle && state_ != Dfu::kDfuDnloadIdle) {
                return stallLocked();
            }
            // A zero-length DNLOAD starts manifestation; the next GETSTATUS runs the manifestation
            // branch of statusLocked.
            if (setup.wLength == 0) {
                state_ = Dfu::kDfuManifestSync;
                phase_ = Phase::Manifest;
            } else {
                // Block 0 starts a new image, so a repeated download replaces the old bytes
                // instead of adding to them.
                if (setup.wValue == 0) {
                    downloaded_.clear();
                }
                downloaded_.insert(downloaded_.end(), out.begin(), out.end());
                state_ = Dfu::kDfuDnloadSync;
                phase_ = Phase::Block;
                // The block number picks the block script and the hold in statusLocked.
                block_ = setup.wValue;
            }
            return {};
        case Dfu::kUpload: {
            if (state_ != Dfu::kDfuIdle && state_ != Dfu::kDfuUploadIdle) {
                return stallLocked();
            }
            // Upload serves upload_ from uploadOffset_. 5000 bytes at wLength 1024 come as four
            // full blocks, then a short 904-byte block that returns the state to idle, which ends
            // the upload. Later uploads send 0 bytes until SELECT_IMAGE rewinds.
            const size_t n = std::min<size_t>(setup.wLength, upload_.size() - uploadOffset_);
            ControlReply reply{
                ControlOutcome::Ack,
                {upload_.begin() + uploadOffset_, upload_.begin() + uploadOffset_ + n}};
            uploadOffset_ += n;
            state_ = n < setup.wLength ? Dfu::kDfuIdle : Dfu::kDfuUploadIdle;
            return reply;
        }
        case Dfu::kGetStatus:
            return statusLocked(lock);
        case Dfu::kClrStatus:
            // CLRSTATUS changes only the error state; in other states it is acked and does
            // nothing.
            if (state_ == Dfu::kDfuError) {
                state_ = Dfu::kDfuIdle;
            }
            return {};
        case Dfu::kGetState:
            return {ControlOutcome::Ack, {state_}};
        case Dfu::kAbort:
            // ABORT clears the phase, so the next GETSTATUS echoes idle; script entries not yet
            // used stay queued for their block.
            state_ = Dfu::kDfuIdle;
            phase_ = Phase::None;
            return {};
        case Dfu::kSelectImage:
            // SELECT_IMAGE only rewinds the upload; its wValue is recorded but not otherwise used.
            uploadOffset_ = 0;
            return {};
        case Dfu::kRevertToFactory:
        case Dfu::kDetach:
            return {};
        default:
            return stallLocked();
        }
    }

    // --- test controls ---
    // The DFU_GETSTATUS answers after block `block` (before the device's own answer).
    void scriptBlock(uint16_t block, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        blockScripts_[block].assign(answers.begin(), answers.end());
    }
    // The DFU_GETSTATUS answers during manifestation.
    void scriptManifestation(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        manifestScript_.assign(answers.begin(), answers.end());
    }
    // Sets the DFU state directly, without changing the phase.
    void setState(uint8_t state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    // Answers any request it returns a reply for, before the device does.
    void setOverride(Override override) {
        // An override that returns nullopt lets the device answer as usual.
        std::lock_guard lock(mutex_);
        override_ = std::move(override);
    }
    void setUploadImage(std::vector<uint8_t> image) {
        std::lock_guard lock(mutex_);
        upload_ = std::move(image);
    }
    // Replaces the configuration descriptor as read at the next plug.
    void setConfiguration(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        configurationOverride_ = std::move(bytes);
    }
    void setNeverComesBack(bool never) {
        std::lock_guard lock(mutex_);
        neverBack_ = never;
    }
    // Holds the DFU_GETSTATUS answer of block `block` until `clock` has moved on by `by`
    // from the moment the request arrived (someone else sleeps through it meanwhile).
    void holdStatusOfBlock(uint16_t block, std::shared_ptr<ORV::Support::ManualClock> clock,
                           std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        // The hold works once: statusLocked clears it on first use.
        hold_ = Hold{block, std::move(clock), by};
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Requests of one bRequest, class requests only.
    std::vector<RecordedRequest> classRequests(uint8_t bRequest) const {
        // Type bits 0x60 equal to 0x20 select class requests, leaving out standard and vendor ones
        // with the same bRequest.
        std::vector<RecordedRequest> result;
        for (auto& r : requests()) {
            if ((r.setup.bmRequestType & 0x60) == 0x20 && r.setup.bRequest == bRequest) {
                result.push_back(r);
            }
        }
        return result;
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }
    std::vector<uint8_t> downloaded() const {
        std::lock_guard lock(mutex_);
        return downloaded_;
    }
    bool inDfuMode() const {
        std::lock_guard lock(mutex_);
        return dfuMode_;
    }
    unsigned manifestations() const {
        std::lock_guard lock(mutex_);
        return manifestations_;
    }
    std::optional<EmulatedBus::DeviceId> busId() const {
        std::lock_guard lock(mutex_);
        // No id while the device is off the bus after a restart.
        return onBus_ ? std::optional(id_) : std::nullopt;
    }

private:
    enum class Phase { None, Block, Manifest };
    struct Hold {
        uint16_t block;
        std::shared_ptr<ORV::Support::ManualClock> clock;
        std::chrono::milliseconds by;
    };

    // Each manifestation raises the reported version by one, so 0x0100 becomes 0x0101 after one
    // download. The sum wraps at 16 bits.
    uint16_t bcdDevice_() const { return uint16_t(options_.bcdDevice + manifestations_); }

    // Caller holds mutex_. A stall puts the device in the error state until CLRSTATUS or ABORT.
    ControlReply stallLocked() {
        state_ = Dfu::kDfuError;
        return {ControlOutcome::Stall, {}};
    }

    // The six reply bytes: status, the poll timeout as three bytes low first, state, and a zero.
    static ControlReply statusReply(const Answer& a) {
        return {ControlOutcome::Ack,
                {a.bStatus, uint8_t(a.pollTimeoutMs), uint8_t(a.pollTimeoutMs >> 8),
                 uint8_t(a.pollTimeoutMs >> 16), a.bState, 0}};
    }

    ControlReply statusLocked(std::unique_lock<std::mutex>& lock) {
        // The hold is cleared before the lock is dropped, so only the first GETSTATUS of that
        // block waits. Dropping the lock lets other threads reach the device while it waits.
        if (hold_ && phase_ == Phase::Block && block_ == hold_->block) {
            auto hold = *hold_;
            hold_.reset();
            lock.unlock();
            const auto until = hold.clock->now() + hold.by;
            // The wait polls the manual clock in real 1 ms steps. The clock moves only when
            // another thread sleeps on it.
            while (hold.clock->now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            lock.lock();
        }
        // With no phase, the answer echoes the current state with OK.
        Answer answer{state_, 0, Dfu::kOk};
        bool leave = false;
        if (phase_ == Phase::Block) {
            auto& script = blockScripts_[block_];
            if (!script.empty()) {
                answer = script.front();
                script.pop_front();
            } else {
                // With no script left, the block is reported done: dfuDNLOAD-IDLE.
                answer.bState = Dfu::kDfuDnloadIdle;
            }
        } else if (phase_ == Phase::Manifest) {
            if (!manifestScript_.empty()) {
                answer = manifestScript_.front();
                manifestScript_.pop_front();
            } else if (options_.attributes & 0x04) {
                answer.bState = Dfu::kDfuIdle;
                ++manifestations_;
            } else {
                answer = {Dfu::kDfuManifest, 10, Dfu::kOk};
                ++manifestations_;
                leave = (options_.attributes & 0x08) != 0;
            }
        }
        // A device without bit 0x04 and not leaving moves from manifestation to
        // dfuMANIFEST-WAIT-RESET. This holds for scripted manifestation answers too.
        state_ = answer.bState == Dfu::kDfuManifest && !leave && !(options_.attributes & 0x04)
                     ? uint8_t(Dfu::kDfuManifestWaitReset)
                     : answer.bState;
        // A busy or scripted non-final answer keeps the phase, so the next GETSTATUS takes the
        // next script entry.
        if (state_ == Dfu::kDfuIdle || state_ == Dfu::kDfuDnloadIdle || state_ == Dfu::kDfuError) {
            phase_ = Phase::None;
        }
        auto reply = statusReply(answer);
        // The reply is built first. restart needs the lock released because it locks mutex_ and
        // unplugs. The caller still gets this reply, though the device is already back in
        // application mode.
        if (leave) {
            lock.unlock();
            restart(false);
        }
        return reply;
    }

    // Leaves the bus and, unless told otherwise, comes back at once in the wanted mode.
    void restart(bool intoDfu) {
        // The bus is taken from a weak_ptr. If it was never set or is gone, only the mode and
        // state change.
        std::shared_ptr<EmulatedBus> bus;
        EmulatedBus::DeviceId id = 0;
        bool back = false;
        {
            std::lock_guard lock(mutex_);
            bus = bus_.lock();
            id = id_;
            back = !neverBack_;
            // Back in application mode the state is appIDLE, and the DFU class requests stall.
            dfuMode_ = intoDfu;
            state_ = intoDfu ? Dfu::kDfuIdle : Dfu::kAppIdle;
            phase_ = Phase::None;
            onBus_ = false;
        }
        // Without a bus the device changes mode but is neither unplugged nor replugged.
        if (!bus) {
            return;
        }
        bus->unplug(id);
        // A device told never to come back stays off the bus with onBus_ false, and keeps its old
        // id_.
        if (back) {
            auto newId = bus->plug(shared_from_this());
            std::lock_guard lock(mutex_);
            id_ = newId;
            onBus_ = true;
        }
    }

    // mutex_ guards every mutable field below. It is mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    DfuDeviceOptions options_;
    bool dfuMode_;
    uint8_t state_ = Dfu::kDfuIdle;
    Phase phase_ = Phase::None;
    uint16_t block_ = 0;
    // statusLocked uses operator[], which adds an empty entry for each unscripted block it sees.
    std::map<uint16_t, std::deque<Answer>> blockScripts_;
    std::deque<Answer> manifestScript_;
    Override override_;
    std::optional<std::vector<uint8_t>> configurationOverride_;
    std::vector<RecordedRequest> requests_;
    std::vector<uint8_t> downloaded_;
    std::vector<uint8_t> upload_;
    size_t uploadOffset_ = 0;
    unsigned manifestations_ = 0;
    bool neverBack_ = false;
    // The block to hold, the clock to wait on and how long; cleared when used.
    std::optional<Hold> hold_;
    // Weak, so the device does not own the bus it is plugged into.
    std::weak_ptr<EmulatedBus> bus_;
    EmulatedBus::DeviceId id_ = 0;
    // restart clears onBus_ and sets it again when the device replugs.
    bool onBus_ = true;
};

} // namespace DfuTest
