#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IMessage.h>
#include <VexaAPI/OrvaneDeviceAPI.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/SessionAPI.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ORV {

namespace keyindex {
struct Table;
}

// The working copy of one open device's messages, built from one message catalogue:
//
//     auto session = std::make_unique<SessionAPI::Impl>(version, catalogue);
//     session->init_tick(device);   // once, after open
//     session->tick(device);        // at the host's polling rate
//     SessionAPI handle{std::move(session)};
//
// Every buffer is allocated here, at construction; polling only copies and compares bytes.
// No locks: a session and its parameters are used from one thread at a time. A session
// held by a shared handle stays alive while any parameter taken from it exists.
class VEXAAPI_EXPORT SessionAPI::Impl : public OrvaneDeviceAPI,
                                        public std::enable_shared_from_this<SessionAPI::Impl> {
public:
    struct ViewDataPair {
        struct StateHolder {
            // Each present buffer holds exactly view.size bytes.
            std::optional<std::vector<uint8_t>> device; // last read from / written to the device
            std::optional<std::vector<uint8_t>> base;   // `device` before the most recent read
            std::optional<std::vector<uint8_t>> local;  // the user's pending edits

            // Copies into `device` every field whose `local` bytes differ from `base`: the
            // user's edits win over what the device reported in the same interval.
            void threewayMerge(const PackedStructView& view);
        };

        PackedStructView view;
        StateHolder state;
    };

    // One buffer of one message as the device sees it; lives on the stack of a transfer.
    class VEXAAPI_EXPORT Message final : public IMessage {
    public:
        Message(const ViewDataPair& pair, std::vector<uint8_t>& buffer)
            : view_(pair.view), buffer_(buffer) {}

        uint8_t messageId() const override { return view_.messageId; }
        bool isReadable() const override { return view_.readable; }
        bool isWritable() const override { return view_.writable; }
        uint8_t apiMajorVersion() const override { return view_.apiMajorVersion; }
        size_t size() const override { return buffer_.size(); }
        uint8_t* data() override { return buffer_.data(); }
        const uint8_t* data() const override { return buffer_.data(); }
        void serialize() override {}
        void deserialize() override {}

    private:
        const PackedStructView& view_;
        std::vector<uint8_t>& buffer_;
    };

    Impl(OrvaneDeviceVersionPair version, std::span<const PackedStructView> catalogue);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl(Impl&&) noexcept;
    Impl& operator=(Impl&&) noexcept;
    ~Impl() override;

    void init_tick(const OrvaneDevice& device) override;
    void tick(const OrvaneDevice& device) override;
    // Resets the local edits of polled messages to the device image.
    void finalize_tick(bool unused);

    int read(const OrvaneDevice& device, std::string_view key) const;
    int write(const OrvaneDevice& device, std::string_view key) const;

    // By the first path segment of `key`; null when no message matches.
    ViewDataPair* lookupMsg(std::string_view key) const;
    ViewDataPair* lookupMsgById(uint8_t id) const;

    SessionAPI::Param getParam(std::string_view key) const;
    std::vector<SessionAPI::Param> getParams(std::string_view prefix) const;
    std::vector<SessionAPI::Param>
    getParams(const std::function<bool(const SessionAPI::Param&)>& predicate) const;
    std::vector<std::string> getKeys(std::string_view prefix) const;

    // One element per catalogue entry, in catalogue order. Never resized after
    // construction, so pointers to elements and into their buffers stay valid. Mutable
    // because reads and writes through a const session still move bytes.
    mutable std::vector<ViewDataPair> messages;
    OrvaneDeviceVersionPair version;

private:
    friend class SessionAPI;

    // The full-key hash index and the state kept for each field, built on demand: hosts
    // look keys up every frame, while a session that is only polled never needs them.
    struct Lookup;

    static constexpr uint16_t noMessage = 0xFFFF;

    // `owner` is the shared handle of this session, or empty when no shared handle holds
    // it; parameters own it with their state.
    SessionAPI::Param getParam(std::string_view key, const std::shared_ptr<Impl>& owner) const;
    std::vector<SessionAPI::Param> getParams(std::string_view prefix,
                                             const std::shared_ptr<Impl>& owner) const;
    std::shared_ptr<Impl> owner() const;
    Lookup& lookup() const;
    void buildLookup() const;
    // The parameter of the field with this ordinal (in catalogue order).
    SessionAPI::Param paramAt(size_t ordinal, const std::shared_ptr<Impl>& owner) const;
    // The state of the field with this ordinal, and its image (see Lookup).
    void makeState(size_t ordinal) const;

    mutable std::unique_ptr<Lookup> lookup_;
    // Key lookups served before the index was built: a few lookups right after open (the
    // firmware version, the simulated identity) are cheaper without it.
    mutable uint32_t unindexedLookups_ = 0;
    // The perfect key index generated with the catalogue, null for catalogues made by hand.
    const keyindex::Table* keyTable_ = nullptr;
    std::array<uint16_t, 256> idIndex_{};
};

} // namespace ORV
