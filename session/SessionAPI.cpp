/*
 * Forwards each SessionAPI call to its Impl, which holds the catalogue state and does the work.
 * All calls go through impl(), so a SessionAPI constructed without an Impl throws "Session not
 * bound" on its first use.
 */
#include <VexaAPI/SessionAPI.h>

#include <VexaAPI/SessionAPIImpl.h>

#include <stdexcept>

namespace ORV {

SessionAPI::SessionAPI(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionAPI::Impl& SessionAPI::impl() const {
    if (!impl_)
        throw std::runtime_error("Session not bound");
    return *impl_;
}

SessionAPI::Param SessionAPI::getParam(std::string_view key) const {
    // impl_ goes along as the owner that each returned parameter holds on to, together with the
    // state it points at.
    return impl().getParam(key, impl_);
}

std::vector<SessionAPI::Param> SessionAPI::getParams(std::string_view prefix) const {
    return impl().getParams(prefix, impl_);
}

std::vector<std::string> SessionAPI::getKeys(std::string_view prefix) const {
    return impl().getKeys(prefix);
}

OrvaneDeviceVersionPair SessionAPI::getVersion() const {
    return impl().version;
}

int SessionAPI::read(const OrvaneDevice& device, std::string_view key) const {
    return impl().read(device, key);
}

int SessionAPI::write(const OrvaneDevice& device, std::string_view key) const {
    return impl().write(device, key);
}

} // namespace ORV
