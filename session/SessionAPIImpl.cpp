#include <VexaAPI/SessionAPIImpl.h>

#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/SessionParamImpl.h>

#include "session/KeyHash.h"
#include "session/KeyIndex.h"
#include "session/SessionFields.h"
#include "session/SessionSync.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ORV {
namespace {

// The first path segment of a key: "/config" for "/config/input_gain". Empty when the key
// does not begin with "/".
std::string_view messagePart(std::string_view key) {
    if (key.empty() || key.front() != '/')
        return {};
    const auto second = key.find('/', 1);
    return second == std::string_view::npos ? key : key.substr(0, second);
}

// Whether `key` begins with `prefix`, with the key given as its two halves.
bool startsWith(std::string_view messageKey, std::string_view fieldKey, std::string_view prefix) {
    if (prefix.size() <= messageKey.size())
        return messageKey.substr(0, prefix.size()) == prefix;
    return prefix.substr(0, messageKey.size()) == messageKey &&
           fieldKey.substr(0, prefix.size() - messageKey.size()) ==
               prefix.substr(messageKey.size());
}

} // namespace

void SessionAPI::Impl::ViewDataPair::StateHolder::threewayMerge(const PackedStructView& view) {
    if (!device || !base || !local)
        return;
    const size_t size = std::min({device->size(), base->size(), local->size()});
    const uint8_t* b = base->data();
    const uint8_t* l = local->data();
    uint8_t* d = device->data();
    // The edits lie between the first and the last byte in which local and base differ;
    // fields outside that range are equal in both and need no comparison (a tick merges
    // one edit into messages of a hundred fields).
    size_t first = 0;
    while (first < size && b[first] == l[first])
        ++first;
    if (first == size)
        return;
    size_t last = size;
    while (b[last - 1] == l[last - 1])
        --last;
    for (const auto& field : view.fields) {
        const size_t begin = std::min<size_t>(field.offset, size);
        const size_t end = std::min<size_t>(size_t{field.offset} + field.size, size);
        if (end <= first || begin >= last)
            continue;
        size_t i = begin;
        while (i < end && b[i] == l[i])
            ++i;
        if (i < end)
            std::copy(l + begin, l + end, d + begin);
    }
}

struct SessionAPI::Impl::Lookup {
    static constexpr uint16_t empty = 0xFFFF;

    struct Slot {
        uint32_t hash = 0;
        uint16_t message = empty;
        uint16_t field = 0;
    };

    // What getParam reads of a field, in one cache line: a handle on its state that does not
    // own the session (empty until the state is made; handing out a parameter copies it and
    // adds the session), and where its full key lies in `keyText`.
    struct alignas(64) FieldEntry {
        Param image{std::shared_ptr<Param::Impl>()};
        uint32_t keyOffset = 0;
        uint16_t keyLength = 0;
    };

    // Ordinal of each message's first field: the index of a field's state in `params`.
    std::vector<uint32_t> first;
    // The state of each field, made on first use; parameters of the same key share it.
    std::unique_ptr<std::optional<Param::Impl>[]> params;
    std::vector<FieldEntry> fields; // by ordinal
    // Whether getParam of a field's full key resolves to that very field (false for keys
    // that a malformed catalogue repeats or splits differently).
    std::vector<bool> resolvesToItself;

    // The catalogue's perfect key index, for catalogues generated with one.
    const keyindex::Table* table = nullptr;
    KeyHash::Keys keys{};
    unsigned bucketShift = 0;
    uint32_t slotMask = 0;
    std::string keyText; // every full key, back to back

    // Otherwise open addressing over the full keys that getParam can resolve, first match
    // only.
    std::vector<Slot> slots;
    size_t mask = 0;
};

namespace {

size_t hashKey(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

bool isSingleSegment(std::string_view key) {
    return !key.empty() && key.front() == '/' && key.find('/', 1) == std::string_view::npos;
}

// Whether a generated table can serve this session: its sizes are in range and every key
// fits an entry.
bool usable(const keyindex::Table& table, size_t fields, size_t keyText, size_t longestKey) {
    return table.bucketBits >= 1 && table.bucketBits <= 16 && table.slotBits <= 16 &&
           fields < keyindex::emptySlot && keyText <= UINT32_MAX && longestKey <= UINT16_MAX;
}

} // namespace

SessionAPI::Impl::Impl(OrvaneDeviceVersionPair version_,
                       std::span<const PackedStructView> catalogue)
    : version(version_) {
    idIndex_.fill(noMessage);
    messages.reserve(catalogue.size());
    for (const auto& view : catalogue) {
        const size_t index = messages.size();
        ViewDataPair& pair = messages.emplace_back(ViewDataPair{view, {}});
        if (view.readable) {
            pair.state.device.emplace(view.size, uint8_t{0});
            pair.state.base.emplace(view.size, uint8_t{0});
        }
        if (view.writable)
            pair.state.local.emplace(view.size, uint8_t{0});
        if (idIndex_[view.messageId] == noMessage && index < noMessage)
            idIndex_[view.messageId] = static_cast<uint16_t>(index);
    }
    keyTable_ = keyindex::tableOf(catalogue.data(), catalogue.size());
}

SessionAPI::Impl::Impl(Impl&&) noexcept = default;
SessionAPI::Impl& SessionAPI::Impl::operator=(Impl&&) noexcept = default;
SessionAPI::Impl::~Impl() = default;

void SessionAPI::Impl::init_tick(const OrvaneDevice& device) {
    SessionSync::initTick(messages, device);
}

void SessionAPI::Impl::tick(const OrvaneDevice& device) {
    SessionSync::tick(messages, device);
}

void SessionAPI::Impl::finalize_tick(bool /*unused*/) {
    SessionSync::resetLocals(messages);
}

int SessionAPI::Impl::read(const OrvaneDevice& device, std::string_view key) const {
    return SessionSync::read(lookupMsg(key), device);
}

int SessionAPI::Impl::write(const OrvaneDevice& device, std::string_view key) const {
    return SessionSync::write(lookupMsg(key), device);
}

SessionAPI::Impl::ViewDataPair* SessionAPI::Impl::lookupMsg(std::string_view key) const {
    const auto part = messagePart(key);
    if (part.empty())
        return nullptr;
    for (auto& pair : messages) {
        if (pair.view.key == part)
            return &pair;
    }
    return nullptr;
}

SessionAPI::Impl::ViewDataPair* SessionAPI::Impl::lookupMsgById(uint8_t id) const {
    const uint16_t index = idIndex_[id];
    return index == noMessage ? nullptr : &messages[index];
}

[[gnu::always_inline]] inline SessionAPI::Impl::Lookup& SessionAPI::Impl::lookup() const {
    if (!lookup_) [[unlikely]]
        buildLookup();
    return *lookup_;
}

[[gnu::noinline]] void SessionAPI::Impl::buildLookup() const {
    auto built = std::make_unique<Lookup>();
    size_t total = 0;
    size_t keyText = 0;
    size_t longestKey = 0;
    built->first.reserve(messages.size());
    for (const auto& pair : messages) {
        built->first.push_back(static_cast<uint32_t>(total));
        total += pair.view.fields.size();
        for (const auto& field : pair.view.fields) {
            keyText += pair.view.key.size() + field.key.size();
            longestKey = std::max(longestKey, pair.view.key.size() + field.key.size());
        }
    }
    built->params = std::make_unique<std::optional<Param::Impl>[]>(total);
    built->fields.resize(total);
    built->resolvesToItself.assign(total, false);

    if (keyTable_ != nullptr && usable(*keyTable_, total, keyText, longestKey)) {
        // The generated index: every field's full key, each the only key of its slot.
        Lookup& l = *built;
        l.keyText.reserve(keyText);
        size_t ordinal = 0;
        for (const auto& pair : messages) {
            for (const auto& field : pair.view.fields) {
                auto& entry = l.fields[ordinal++];
                entry.keyOffset = static_cast<uint32_t>(l.keyText.size());
                entry.keyLength = static_cast<uint16_t>(pair.view.key.size() + field.key.size());
                l.keyText.append(pair.view.key).append(field.key);
            }
        }
        const size_t slotCount = size_t{1} << keyTable_->slotBits;
        size_t indexed = 0;
        for (size_t slot = 0; slot < slotCount; ++slot) {
            const uint16_t o = keyTable_->slots[slot];
            if (o == keyindex::emptySlot)
                continue;
            if (o >= total || l.resolvesToItself[o])
                break; // not this catalogue's table
            l.resolvesToItself[o] = true;
            ++indexed;
        }
        if (indexed == total) {
            l.table = keyTable_;
            l.keys = KeyHash::keysOf(keyTable_->seed);
            l.bucketShift = 64u - keyTable_->bucketBits;
            l.slotMask = static_cast<uint32_t>(slotCount - 1);
            lookup_ = std::move(built);
            return;
        }
        l.resolvesToItself.assign(total, false);
    }

    size_t capacity = 16;
    while (capacity < 2 * total)
        capacity *= 2;
    built->slots.resize(capacity);
    built->mask = capacity - 1;

    std::string key;
    for (size_t m = 0; m < messages.size() && m < Lookup::empty; ++m) {
        const auto& view = messages[m].view;
        // Only the first message of a key is ever found, and only by its first segment.
        if (!isSingleSegment(view.key) || lookupMsg(view.key) != &messages[m])
            continue;
        for (size_t f = 0; f < view.fields.size() && f < Lookup::empty; ++f) {
            const auto& fieldKey = view.fields[f].key;
            if (!fieldKey.empty() && fieldKey.front() != '/')
                continue;
            key.assign(view.key).append(fieldKey);
            const size_t hash = hashKey(key);
            size_t i = hash & built->mask;
            bool taken = false;
            for (; built->slots[i].message != Lookup::empty; i = (i + 1) & built->mask) {
                const auto& slot = built->slots[i];
                if (slot.hash == static_cast<uint32_t>(hash) && slot.message == m &&
                    view.fields[slot.field].key == fieldKey) {
                    taken = true; // a repeated field key: the first one wins
                    break;
                }
            }
            if (taken)
                continue;
            built->slots[i] = {static_cast<uint32_t>(hash), static_cast<uint16_t>(m),
                               static_cast<uint16_t>(f)};
            built->resolvesToItself[built->first[m] + f] = true;
        }
    }
    lookup_ = std::move(built);
}

std::shared_ptr<SessionAPI::Impl> SessionAPI::Impl::owner() const {
    return std::const_pointer_cast<Impl>(weak_from_this().lock());
}

[[gnu::noinline]] void SessionAPI::Impl::makeState(size_t ordinal) const {
    Lookup& l = *lookup_;
    const auto next = std::upper_bound(l.first.begin(), l.first.end(), ordinal);
    const auto message = static_cast<size_t>(next - l.first.begin()) - 1;
    ViewDataPair& pair = messages[message];
    const auto& f = pair.view.fields[ordinal - l.first[message]];
    std::string key;
    key.reserve(pair.view.key.size() + f.key.size());
    key.append(pair.view.key).append(f.key);
    auto& state = l.params[ordinal];
    state.emplace(std::move(key), &pair, &f);
    l.fields[ordinal].image =
        Param(std::shared_ptr<Param::Impl>(std::shared_ptr<Param::Impl>(), &*state));
}

[[gnu::always_inline]] inline SessionAPI::Param
SessionAPI::Impl::paramAt(size_t ordinal, const std::shared_ptr<Impl>& owner) const {
    lookup();
    const Param& image = lookup_->fields[ordinal].image;
    if (!image.impl_) [[unlikely]]
        makeState(ordinal);
    // The parameter owns the session (when a shared handle holds it) and points at the
    // state the session keeps for the field.
    return Param(image, std::shared_ptr<Param::Impl>(owner, image.impl_.get()));
}

SessionAPI::Param SessionAPI::Impl::getParam(std::string_view key) const {
    return getParam(key, owner());
}

SessionAPI::Param SessionAPI::Impl::getParam(std::string_view key,
                                             const std::shared_ptr<Impl>& owner) const {
    if (!lookup_ && unindexedLookups_ < 8) {
        ++unindexedLookups_;
        ViewDataPair* message = lookupMsg(key);
        if (message == nullptr)
            throw std::runtime_error("Message not found");
        const auto fieldKey = key.substr(message->view.key.size());
        for (const auto& field : message->view.fields) {
            if (field.key != fieldKey)
                continue;
            struct Owned {
                Param::Impl impl;
                std::shared_ptr<Impl> session;
            };
            auto owned = std::make_shared<Owned>(
                Owned{Param::Impl(std::string(key), message, &field), owner});
            return SessionAPI::Param(std::shared_ptr<Param::Impl>(owned, &owned->impl));
        }
        throw std::out_of_range("Key not found");
    }
    const Lookup& l = lookup();
    if (l.table != nullptr) {
        // One hash, one slot, one comparison.
        const uint64_t hash = KeyHash::hash(key, l.keys);
        const auto bucket = static_cast<size_t>(hash >> l.bucketShift);
        const auto slot =
            (static_cast<uint32_t>(hash) ^ l.table->displacements[bucket]) & l.slotMask;
        const uint16_t ordinal = l.table->slots[slot];
        if (ordinal != keyindex::emptySlot) {
            const auto& entry = l.fields[ordinal];
            if (entry.keyLength == key.size() &&
                KeyHash::equal(l.keyText.data() + entry.keyOffset, key.data(), key.size()))
                return paramAt(ordinal, owner);
        }
    } else {
        const size_t hash = hashKey(key);
        for (size_t i = hash & l.mask; l.slots[i].message != Lookup::empty; i = (i + 1) & l.mask) {
            const auto& slot = l.slots[i];
            if (slot.hash != static_cast<uint32_t>(hash))
                continue;
            const auto& view = messages[slot.message].view;
            const auto& fieldKey = view.fields[slot.field].key;
            if (key.size() == view.key.size() + fieldKey.size() && key.starts_with(view.key) &&
                key.substr(view.key.size()) == fieldKey)
                return paramAt(l.first[slot.message] + slot.field, owner);
        }
    }
    if (lookupMsg(key) == nullptr)
        throw std::runtime_error("Message not found");
    throw std::out_of_range("Key not found");
}

std::vector<std::string> SessionAPI::Impl::getKeys(std::string_view prefix) const {
    std::vector<std::string> keys;
    for (const auto& pair : messages) {
        for (const auto& field : pair.view.fields) {
            if (!startsWith(pair.view.key, field.key, prefix))
                continue;
            std::string key;
            key.reserve(pair.view.key.size() + field.key.size());
            key.append(pair.view.key).append(field.key);
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

std::vector<SessionAPI::Param>
SessionAPI::Impl::getParams(const std::function<bool(const SessionAPI::Param&)>& predicate) const {
    // Every key of the catalogue that begins with "/", each resolved as getParam would.
    const auto owner = this->owner();
    const Lookup& l = lookup();
    std::vector<SessionAPI::Param> params;
    params.reserve(l.resolvesToItself.size());
    for (size_t m = 0; m < messages.size(); ++m) {
        const auto& view = messages[m].view;
        for (size_t f = 0; f < view.fields.size(); ++f) {
            if (!startsWith(view.key, view.fields[f].key, "/"))
                continue;
            auto param =
                l.resolvesToItself[l.first[m] + f]
                    ? paramAt(l.first[m] + f, owner)
                    : getParam(std::string(view.key) + std::string(view.fields[f].key), owner);
            if (!predicate || predicate(param))
                params.push_back(std::move(param));
        }
    }
    return params;
}

std::vector<SessionAPI::Param> SessionAPI::Impl::getParams(std::string_view prefix) const {
    return getParams(prefix, owner());
}

std::vector<SessionAPI::Param>
SessionAPI::Impl::getParams(std::string_view prefix, const std::shared_ptr<Impl>& owner) const {
    const Lookup& l = lookup();
    size_t count = 0;
    for (const auto& pair : messages) {
        for (const auto& field : pair.view.fields)
            count += startsWith(pair.view.key, field.key, "/") &&
                     startsWith(pair.view.key, field.key, prefix);
    }
    std::vector<SessionAPI::Param> params;
    params.reserve(count);
    for (size_t m = 0; m < messages.size(); ++m) {
        const auto& view = messages[m].view;
        for (size_t f = 0; f < view.fields.size(); ++f) {
            const auto& fieldKey = view.fields[f].key;
            if (!startsWith(view.key, fieldKey, "/") || !startsWith(view.key, fieldKey, prefix))
                continue;
            if (l.resolvesToItself[l.first[m] + f])
                params.push_back(paramAt(l.first[m] + f, owner));
            else
                params.push_back(getParam(std::string(view.key) + std::string(fieldKey), owner));
        }
    }
    return params;
}

// Kept here so that the parameter's spans are computed in one place.
SessionAPI::Param::Impl::Impl(std::string key_, SessionAPI::Impl::ViewDataPair* message_,
                              const PackedStructView::Field* field_)
    : key(std::move(key_)), message(message_), field(field_),
      baseBytes(SessionFields::fieldSpan(message_->state.base, *field_)),
      deviceBytes(SessionFields::fieldSpan(message_->state.device, *field_)),
      localBytes(SessionFields::fieldSpan(message_->state.local, *field_)) {
    access = SessionFields::accessOf(*field_);
}

} // namespace ORV
