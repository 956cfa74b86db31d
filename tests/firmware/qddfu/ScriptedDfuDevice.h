/*
 * Emulates a USB device on the emulated bus whose descriptors and control handling depend on one
 * mode flag. plug() makes the device and registers it, keeping a weak reference to the bus and the
 * ID it was given. control() first runs handle() under the single mutex that guards all state. If
 * handle() asked for a restart, control() then runs restart() with the lock released; restart()
 * unplugs the device, switches mode, resets the download state and plugs it back. Last, control()
 * blocks while a held block is pending. The test controls only set fields that handle() reads on
 * later requests.
 */
#pragma once

#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/EmulatedUsbDevice.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A small DFU-capable device for the external library's tests: an application mode with a
// vendor interface and a DFU run-time interface, a DFU mode with one DFU interface, restarts
// between them (0xF2, 0xF3, DFU_DETACH) that take it off the bus and plug it back at once,
// and a plain DFU 1.1 download state machine. A test chooses its serial, where it fails and
// whether it comes back, and reads what it received.
namespace QdTest {

using namespace ORV::Emulation;

// Defaults. The fixture overrides serial, startInDfu and location for each device it plugs.
struct ScriptedDfuLayout {
    uint16_t vid = 0x1A2B;
    uint16_t appPid = 0x0010;
    uint16_t dfuPid = 0x0011;
    uint16_t bcdDevice = 0x0123;
    std::u16string serial = u"SN-0001";
    bool startInDfu = false;
    uint16_t transferSize = 256;
    uint8_t attributes = 0x07; // can download, can upload, manifestation tolerant
    uint32_t location = 0x01100000;
};

class ScriptedDfuDevice : public EmulatedUsbDevice,
                          public std::enable_shared_from_this<ScriptedDfuDevice> {
public:
    static constexpr uint8_t kRuntimeInterface = 1;

    // The bus is kept weakly so the device does not keep it alive. An ID of 0 means the device is
    // not on the bus.
    static std::shared_ptr<ScriptedDfuDevice> plug(const std::shared_ptr<EmulatedBus>& bus,
                                                   ScriptedDfuLayout layout) {
        auto device = std::make_shared<ScriptedDfuDevice>(std::move(layout));
        device->bus_ = bus;
        device->id_ = bus->plug(device);
        return device;
    }

    // dfu_ may read layout_ here because layout_ is declared before it and so is initialised
    // first.
    explicit ScriptedDfuDevice(ScriptedDfuLayout layout)
        : layout_(std::move(layout)), dfu_(layout_.startInDfu) {}

    std::vector<uint8_t> deviceDescriptor() const override {
        std::lock_guard lock(mutex_);
        // The same device appears under the application PID or the DFU PID depending on its mode.
        // Multi-byte fields are written low byte first.
        const uint16_t pid = dfu_ ? layout_.dfuPid : layout_.appPid;
        return {18,
                1,
                0x00,
                0x02,
                0,
                0,
                0,
                64,
                uint8_t(layout_.vid),
                uint8_t(layout_.vid >> 8),
                uint8_t(pid),
                uint8_t(pid >> 8),
                uint8_t(layout_.bcdDevice),
                uint8_t(layout_.bcdDevice >> 8),
                1,
                2,
                3,
                1};
    }

    std::vector<uint8_t> configurationDescriptor() const override {
        std::lock_guard lock(mutex_);
        // The total length and the interface count are left zero here and filled in once the
        // interfaces are appended.
        std::vector<uint8_t> c = {9, 2, 0, 0, 0, 1, 0, 0x80, 50};
        // Shared by both modes. It carries the layout's attributes and transferSize, low byte
        // first.
        const std::vector<uint8_t> functional = {9,
                                                 0x21,
                                                 layout_.attributes,
                                                 0xFF,
                                                 0x00,
                                                 uint8_t(layout_.transferSize),
                                                 uint8_t(layout_.transferSize >> 8),
                                                 0x10,
                                                 0x01};
        if (dfu_) {
            // DFU mode exposes a single interface 0.
            c.insert(c.end(), {9, 4, 0, 0, 0, 0xFE, 1, 2, 0});
            c.insert(c.end(), functional.begin(), functional.end());
            c[4] = 1;
        } else {
            c.insert(c.end(), {9, 4, 0, 0, 0, 0xFF, 0, 0, 0});
            // Application mode exposes the vendor interface 0 and the run-time interface, followed
            // by the functional descriptor.
            c.insert(c.end(), {9, 4, kRuntimeInterface, 0, 0, 0xFE, 1, 1, 0});
            c.insert(c.end(), functional.begin(), functional.end());
            c[4] = 2;
        }
        // The length covers every part: 27 bytes in DFU mode and 36 in application mode.
        c[2] = uint8_t(c.size());
        c[3] = uint8_t(c.size() >> 8);
        return c;
    }

    // The language ID is ignored, and unknown indexes have no string.
    std::optional<std::u16string> stringDescriptor(uint8_t index, uint16_t) const override {
        std::lock_guard lock(mutex_);
        switch (index) {
        case 1:
            return u"Orvane";
        case 2:
            return dfu_ ? u"Scripted DFU" : u"Scripted";
        case 3:
            return layout_.serial;
        default:
            return std::nullopt;
        }
    }

    UsbSpeed speed() const override { return UsbSpeed::High; }
    uint32_t locationId() const override { return layout_.location; }

    // restart() runs after handle() returns, because handle() holds mutex_ for its whole body and
    // restart() takes mutex_ and calls the bus. The reply is computed before the wait, so a held
    // request answers only after release().
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t> out) override {
        std::optional<bool> restartToDfu;
        ControlReply reply = handle(setup, out, restartToDfu);
        if (restartToDfu) {
            restart(*restartToDfu);
        }
        std::unique_lock lock(mutex_);
        // holding_ is set by a DNLOAD of a held block and cleared by release().
        released_.wait(lock, [&] { return !holding_; });
        return reply;
    }

    // --- test controls ---
    // The next DNLOAD of `block` ends in dfuERROR with `bStatus`.
    void failAtBlock(int block, uint8_t bStatus) {
        std::lock_guard lock(mutex_);
        // Matched against the DNLOAD block number. handle() resets it to -1 after one use.
        errorBlock_ = block;
        errorStatus_ = bStatus;
    }
    // The next DNLOAD of `block` does not return until release(): the host sits mid-download.
    // Several blocks may be held, one after the other.
    void holdAtBlock(int block) {
        std::lock_guard lock(mutex_);
        // Each held block is erased when it is reached, so it holds only once.
        holdBlocks_.insert(block);
    }
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    // The number of GETSTATUS replies after each DNLOAD that report dnBUSY before the device
    // reports dnload-idle.
    void busyPolls(int polls) {
        std::lock_guard lock(mutex_);
        busyPolls_ = polls;
    }
    // The next restart takes the device off the bus for good.
    void staysAway() {
        std::lock_guard lock(mutex_);
        comesBack_ = false;
    }
    bool inDfuMode() const {
        std::lock_guard lock(mutex_);
        return dfu_;
    }
    bool onBus() const {
        std::lock_guard lock(mutex_);
        return id_ != 0;
    }
    // The image of the last completed download (empty before).
    std::vector<uint8_t> installed() const {
        std::lock_guard lock(mutex_);
        return installed_;
    }
    int restarts() const {
        std::lock_guard lock(mutex_);
        return restarts_;
    }

private:
    // State values sent in GETSTATUS and GETSTATE replies.
    static constexpr uint8_t kIdle = 2, kDnloadSync = 3, kDnBusy = 4, kDnloadIdle = 5,
                             kManifestSync = 6, kManifest = 7, kManifestWaitReset = 8, kError = 10;

    static ControlReply ack(std::vector<uint8_t> data = {}) {
        return {ControlOutcome::Ack, std::move(data)};
    }
    static ControlReply stall() { return {ControlOutcome::Stall, {}}; }

    ControlReply handle(const SetupPacket& setup, std::span<const uint8_t> out,
                        std::optional<bool>& restartToDfu) {
        std::lock_guard lock(mutex_);
        // Bits 5 and 6 of bmRequestType give the request type: 0x20 is class, 0 is standard.
        const bool classRequest = (setup.bmRequestType & 0x60) == 0x20;
        const uint8_t interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
        if (!classRequest) {
            const bool standard = (setup.bmRequestType & 0x60) == 0;
            // Only SET_CONFIGURATION (9) and SET_INTERFACE (11) are acknowledged among standard
            // requests; everything else stalls.
            return standard && (setup.bRequest == 9 || setup.bRequest == 11) ? ack() : stall();
        }
        if (!dfu_) {
            // In application mode, only an OUT request on the run-time interface with 0xF2 or
            // DFU_DETACH (0) restarts the device into DFU mode.
            if (interface == kRuntimeInterface && !setup.isIn() &&
                (setup.bRequest == 0xF2 || setup.bRequest == 0)) {
                restartToDfu = true;
                return ack();
            }
            return stall();
        }
        if (interface != 0) {
            return stall();
        }
        switch (setup.bRequest) {
        // 0xF3 restarts the device back into application mode.
        case 0xF3:
            restartToDfu = false;
            return ack();
        case 1: // DNLOAD
            // A DNLOAD outside idle or dnload-idle puts the device into the error state and
            // stalls.
            if (state_ != kIdle && state_ != kDnloadIdle) {
                state_ = kError;
                return stall();
            }
            // A zero-length DNLOAD ends the download: the collected bytes become the installed
            // image.
            if (out.empty()) {
                installed_ = pending_;
                pending_.clear();
                state_ = kManifestSync;
                return ack();
            }
            // The scripted error is acknowledged, so the host sees it only in the next GETSTATUS
            // reply, as the error state with bStatus.
            if (setup.wValue == errorBlock_) {
                errorBlock_ = -1; // once: a second attempt goes through
                state_ = kError;
                bStatus_ = errorStatus_;
                return ack();
            }
            // Block 0 starts a new image, dropping what an earlier attempt left behind.
            if (setup.wValue == 0) {
                pending_.clear(); // a new download starts over
            }
            pending_.insert(pending_.end(), out.begin(), out.end());
            // erase returns 1 only the first time the block is reached.
            if (holdBlocks_.erase(setup.wValue) == 1) {
                holding_ = true;
            }
            state_ = kDnloadSync;
            // The busy countdown restarts for every block.
            busyLeft_ = busyPolls_;
            return ack();
        case 3: { // GETSTATUS
            uint8_t reported = state_;
            // For example, with busyPolls 2 the replies read dnBUSY, dnBUSY, then dnload-idle, and
            // only that third reply moves the state on.
            if (state_ == kDnloadSync) {
                reported = busyLeft_ > 0 ? kDnBusy : kDnloadIdle;
                if (busyLeft_ > 0) {
                    --busyLeft_;
                } else {
                    state_ = kDnloadIdle;
                }
            } else if (state_ == kManifestSync) {
                // Bit 0x04 is the manifestation-tolerant flag. A tolerant device goes straight
                // back to idle; otherwise it waits for a reset.
                const bool tolerant = (layout_.attributes & 0x04) != 0;
                reported = tolerant ? kIdle : kManifest;
                state_ = tolerant ? kIdle : kManifestWaitReset;
            }
            // Six bytes: bStatus, a poll timeout of 1 in three bytes written low first, the
            // reported state, and string index 0.
            return ack({bStatus_, 1, 0, 0, reported, 0});
        }
        // Clearing the status also drops any partial image, so a retry must resend from block 0.
        case 4: // CLRSTATUS
            state_ = kIdle;
            bStatus_ = 0;
            pending_.clear();
            return ack();
        case 5: // GETSTATE
            return ack({state_});
        case 6: // ABORT
            state_ = kIdle;
            pending_.clear();
            return ack();
        default:
            return stall();
        }
    }

    // The bus is called only with mutex_ released, because the descriptor methods lock it as well.
    void restart(bool toDfu) {
        auto bus = bus_.lock();
        EmulatedBus::DeviceId id = 0;
        bool comesBack = false;
        {
            std::lock_guard lock(mutex_);
            id = id_;
            id_ = 0;
            comesBack = comesBack_;
        }
        // If the bus is gone, or the device is already off the bus after a restart it did not
        // return from, there is nothing to unplug.
        if (bus && id != 0) {
            bus->unplug(id);
        }
        {
            std::lock_guard lock(mutex_);
            // Mode and download state change while the device is off the bus, so the replugged
            // device already shows the new mode. A restart counts even when the device does not
            // come back.
            dfu_ = toDfu;
            state_ = kIdle;
            bStatus_ = 0;
            pending_.clear();
            ++restarts_;
        }
        if (bus && comesBack) {
            // shared_from_this needs the device to be owned by a shared_ptr, which plug() ensures.
            const auto newId = bus->plug(shared_from_this());
            std::lock_guard lock(mutex_);
            id_ = newId;
        }
    }

    mutable std::mutex mutex_;
    ScriptedDfuLayout layout_;
    std::weak_ptr<EmulatedBus> bus_;
    EmulatedBus::DeviceId id_ = 0;
    bool dfu_ = false;
    bool comesBack_ = true;
    uint8_t state_ = kIdle;
    uint8_t bStatus_ = 0;
    // -1 means no block is set to fail.
    int errorBlock_ = -1;
    uint8_t errorStatus_ = 0;
    int busyPolls_ = 0;
    std::set<int> holdBlocks_;
    bool holding_ = false;
    // Woken by release(); control() waits on it while holding_ is true.
    std::condition_variable released_;
    int busyLeft_ = 0;
    int restarts_ = 0;
    // Bytes of the download in progress. They move to installed_ only on the zero-length DNLOAD
    // that ends it.
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> installed_;
};

} // namespace QdTest
