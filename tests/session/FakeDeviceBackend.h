#pragma once

// A device memory behind the backend interface: every message id has a byte image that
// reads return and writes replace. Reads and writes allocate nothing once the memory is
// laid out, so the session's allocation test can run through it.

#include <VexaAPI/VexaAPI.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ORV::Fakes {

class FakeDeviceBackend : public IOrvaneDeviceBackend {
public:
    struct Slot {
        std::vector<uint8_t> bytes;     // what a read returns
        std::vector<uint8_t> lastWrite; // what the last write sent
        int reads = 0;
        int writes = 0;
        std::optional<int> readResult;  // empty: the message size
        std::optional<int> writeResult; // empty: the message size
        bool failReads = false;
    };

    explicit FakeDeviceBackend(OrvaneDeviceVersionPair api) : api_(api) {}

    // Lays out the memory for every message of a catalogue (all zero).
    void layout(std::span<const PackedStructView> catalogue) {
        for (const auto& view : catalogue) {
            auto& s = slots_[view.messageId];
            s.bytes.assign(view.size, 0);
            s.lastWrite.assign(view.size, 0);
        }
    }
    Slot& slot(uint8_t id) { return slots_[id]; }

    int protoVersion(OrvaneDeviceVersionPair& version) override {
        version = api_;
        return 2;
    }
    int read(IMessage& message) const override {
        auto& s = slots_[message.messageId()];
        ++s.reads;
        if (s.failReads)
            throw Exceptions::USBBackendException("read failed");
        const int result = s.readResult.value_or(static_cast<int>(message.size()));
        if (result > 0)
            std::memcpy(message.data(), s.bytes.data(), std::min(message.size(), s.bytes.size()));
        return result;
    }
    int write(const IMessage& message) const override {
        auto& s = slots_[message.messageId()];
        ++s.writes;
        const int result = s.writeResult.value_or(static_cast<int>(message.size()));
        const size_t count = std::min(message.size(), s.lastWrite.size());
        std::memcpy(s.lastWrite.data(), message.data(), count);
        if (result > 0)
            std::memcpy(s.bytes.data(), message.data(), std::min(count, s.bytes.size()));
        return result;
    }
    int setSampleRate(unsigned int) override { throw Exceptions::NotSupportedInBackend(); }
    int getSampleRate(unsigned int&) override { throw Exceptions::NotSupportedInBackend(); }
    int setBufferSize(unsigned int) override { throw Exceptions::NotSupportedInBackend(); }
    int getBufferSize(unsigned int&) override { throw Exceptions::NotSupportedInBackend(); }
    int open(const OrvaneDeviceID&) override { return 1; }
    bool close() override { return true; }
    std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf&) override { return {}; }
    std::vector<OrvaneDeviceID> detect(const OrvaneDeviceConf&) override { return {}; }
    std::optional<OrvaneDeviceInfo> deviceInfo() override {
        OrvaneDeviceInfo info;
        info.apiVersion = api_;
        return info;
    }
    bool doFWDownload(const OrvaneDeviceID&, const OrvaneDeviceConf&, const std::vector<uint8_t>&,
                      std::atomic<int>&, const FWDownloadOptions&) override {
        throw Exceptions::NotSupportedInBackend();
    }
    bool inDFU() const override { return false; }
    bool dfuReset(bool, bool) override { throw Exceptions::NotSupportedInBackend(); }

private:
    OrvaneDeviceVersionPair api_;
    mutable std::array<Slot, 256> slots_;
};

// An opened device over a fake memory laid out for `catalogue`.
struct FakeDevice {
    FakeDevice(std::span<const PackedStructView> catalogue, OrvaneDeviceVersionPair api = {5, 4}) {
        auto owned = std::make_unique<FakeDeviceBackend>(api);
        owned->layout(catalogue);
        backend = owned.get();
        device =
            std::make_unique<OrvaneDevice>(OrvaneDeviceID{}, OrvaneDeviceConf{}, std::move(owned));
        device->open(false);
    }
    FakeDeviceBackend::Slot& slot(uint8_t id) { return backend->slot(id); }

    FakeDeviceBackend* backend = nullptr;
    std::unique_ptr<OrvaneDevice> device;
};

} // namespace ORV::Fakes
