/*
 * Keeps the device's current session and chooses which catalogue a device gets. lookupSessionAPI
 * picks a catalogue from the API version the device reports. setSessionAPI wraps that catalogue in
 * a shared SessionAPI. init_tick and tick forward to the session, getFwVersion reads the firmware
 * version out of it, and reset drops it; while no session is held, every forwarding call does
 * nothing.
 */
#include <VexaAPI/BaseVexaDeviceImpl.h>
#include <VexaAPI/SessionParamImpl.h>

#include "session/SessionFields.h"

#include <spdlog/spdlog.h>

#include <array>
#include <exception>
#include <variant>

namespace ORV {

void BaseVexaDevice::Impl::setSessionAPI(std::unique_ptr<SessionAPI::Impl> session) {
    // A null session leaves the earlier one in place, so a caller that must drop it calls reset
    // first, as BaseVexaDevice::open does.
    if (session) {
        session_ = std::make_shared<SessionAPI>(std::move(session));
    }
}

std::shared_ptr<SessionAPI> BaseVexaDevice::Impl::getSessionAPI() const {
    return session_;
}

void BaseVexaDevice::Impl::init_tick(OrvaneDevice& device) {
    if (session_) {
        session_->impl().init_tick(device);
    }
}

void BaseVexaDevice::Impl::tick(OrvaneDevice& device) {
    if (session_) {
        session_->impl().tick(device);
    }
}

void BaseVexaDevice::Impl::reset() {
    session_.reset();
}

OrvaneDeviceVersionTriple BaseVexaDevice::Impl::getFwVersion() const {
    // Any component that is not read stays 0, so a device with no session reports 0.0.0.
    OrvaneDeviceVersionTriple version{};
    if (!session_) {
        return version;
    }
    const std::array<std::pair<const char*, uint16_t*>, 3> components{{
        {"/version/fw/major", &version.major},
        {"/version/fw/minor", &version.minor},
        {"/version/fw/patch", &version.patch},
    }};
    // An exception stops the loop, and components read before it keep their values: a failure on
    // minor gives major.0.0.
    try {
        for (const auto& [key, target] : components) {
            *target = static_cast<uint16_t>(
                std::get<uint32_t>(SessionFields::get(session_->impl(), key)));
        }
    } catch (const std::exception&) {
        // Catalogues without these fields, or with other types, report what was read.
    }
    return version;
}

std::unique_ptr<SessionAPI::Impl>
BaseVexaDevice::Impl::lookupSessionAPI(const BaseVexaDevice& device,
                                       std::span<const KnownApi> apis) {
    if (device.backend().inDFU()) {
        return nullptr;
    }
    // A device that was never opened has no version to match; deviceInfo says so.
    const std::optional<OrvaneDeviceInfo> info = device.deviceInfo();
    if (!info) {
        return nullptr;
    }
    const OrvaneDeviceVersionPair wanted = info->apiVersion;

    const KnownApi* best = nullptr;
    // The choice is the highest minor of the same major that is not above the device's minor.
    // Example: a device at 2.5 with catalogues 2.1, 2.3, 2.7 and 3.0 gets 2.3.
    for (const KnownApi& api : apis) {
        const OrvaneDeviceVersionPair& v = api.first;
        if (v.major == wanted.major && v.minor <= wanted.minor &&
            (best == nullptr || v.minor > best->first.minor)) {
            best = &api;
        }
    }
    // When no catalogue has the device's major, 1.0 is tried whatever version the device reports.
    if (best == nullptr) {
        for (const KnownApi& api : apis) {
            if (api.first.major == 1 && api.first.minor == 0) {
                best = &api;
                break;
            }
        }
    }
    if (best == nullptr) {
        spdlog::error("Compatible API not found!");
        return nullptr;
    }
    return std::make_unique<SessionAPI::Impl>(best->first, best->second);
}

} // namespace ORV
