#include <VexaAPI/SessionAPIImpl.h>

#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/SessionParamImpl.h>

#include "session/SessionSync.h"

#include <algorithm>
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

// A field's byte range clipped to a buffer, so that a malformed layout cannot reach
// outside it.
std::span<uint8_t> fieldSpan(std::optional<std::vector<uint8_t>>& buffer,
                             const PackedStructView::Field& field) {
    if (!buffer)
        return {};
    const size_t size = buffer->size();
    const size_t begin = std::min<size_t>(field.offset, size);
    const size_t end = std::min<size_t>(size_t{field.offset} + field.size, size);
    return std::span<uint8_t>(buffer->data() + begin, end - begin);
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
    for (const auto& field : view.fields) {
        const size_t begin = std::min<size_t>(field.offset, size);
        const size_t end = std::min<size_t>(size_t{field.offset} + field.size, size);
        const auto b = base->begin() + static_cast<std::ptrdiff_t>(begin);
        const auto l = local->begin() + static_cast<std::ptrdiff_t>(begin);
        const auto count = static_cast<std::ptrdiff_t>(end - begin);
        if (!std::equal(b, b + count, l))
            std::copy(l, l + count, device->begin() + static_cast<std::ptrdiff_t>(begin));
    }
}

SessionAPI::Impl::Impl(OrvaneDeviceVersionPair version_,
                       std::span<const PackedStructView> catalogue)
    : version(version_) {
    idIndex_.fill(noMessage);
    messages.reserve(catalogue.size());
    fieldIndex_.reserve(catalogue.size());
    for (const auto& view : catalogue) {
        const size_t index = messages.size();
        ViewDataPair pair{view, {}};
        if (view.readable) {
            pair.state.device.emplace(view.size, uint8_t{0});
            pair.state.base.emplace(view.size, uint8_t{0});
        }
        if (view.writable)
            pair.state.local.emplace(view.size, uint8_t{0});
        messages.push_back(std::move(pair));

        // emplace keeps the first entry: lookups take the first match.
        messageIndex_.emplace(view.key, index);
        if (idIndex_[view.messageId] == noMessage && index < noMessage)
            idIndex_[view.messageId] = static_cast<uint16_t>(index);
        auto& fields = fieldIndex_.emplace_back();
        fields.reserve(view.fields.size());
        for (size_t f = 0; f < view.fields.size(); ++f)
            fields.emplace(view.fields[f].key, f);
    }
}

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
    const auto found = messageIndex_.find(part);
    return found == messageIndex_.end() ? nullptr : &messages[found->second];
}

SessionAPI::Impl::ViewDataPair* SessionAPI::Impl::lookupMsgById(uint8_t id) const {
    const uint16_t index = idIndex_[id];
    return index == noMessage ? nullptr : &messages[index];
}

const PackedStructView::Field* SessionAPI::Impl::lookupField(const ViewDataPair& message,
                                                             std::string_view fieldKey) const {
    const auto& fields = fieldIndex_[static_cast<size_t>(&message - messages.data())];
    const auto found = fields.find(fieldKey);
    return found == fields.end() ? nullptr : &message.view.fields[found->second];
}

SessionAPI::Param SessionAPI::Impl::getParam(std::string_view key) const {
    ViewDataPair* message = lookupMsg(key);
    if (message == nullptr)
        throw std::runtime_error("Message not found");
    const auto* field = lookupField(*message, key.substr(message->view.key.size()));
    if (field == nullptr)
        throw std::out_of_range("Key not found");
    return SessionAPI::Param(std::make_unique<Param::Impl>(std::string(key), message, field),
                             weak_from_this().lock());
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
    std::vector<SessionAPI::Param> params;
    for (const auto& key : getKeys("/")) {
        auto param = getParam(key);
        if (!predicate || predicate(param))
            params.push_back(std::move(param));
    }
    return params;
}

std::vector<SessionAPI::Param> SessionAPI::Impl::getParams(std::string_view prefix) const {
    // Same result as the predicate form with a prefix test, without building a parameter
    // for every key of the catalogue first.
    std::vector<SessionAPI::Param> params;
    for (const auto& key : getKeys("/")) {
        if (std::string_view(key).substr(0, prefix.size()) == prefix)
            params.push_back(getParam(key));
    }
    return params;
}

// Kept here so that the parameter's spans are computed in one place.
SessionAPI::Param::Impl::Impl(std::string key_, SessionAPI::Impl::ViewDataPair* message_,
                              const PackedStructView::Field* field_)
    : key(std::move(key_)), message(message_), field(field_),
      baseBytes(fieldSpan(message_->state.base, *field_)),
      deviceBytes(fieldSpan(message_->state.device, *field_)),
      localBytes(fieldSpan(message_->state.local, *field_)) {}

} // namespace ORV
