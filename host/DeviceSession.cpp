/*
 * Helpers that reach a device's parameter session and turn its failures into host Errors with
 * readable messages. A session exists only for devices that are BaseVexaDevice models; sessionOf
 * throws where sessionIfAny returns null. Keys are slash-separated paths. parameterOf looks one up
 * and suggests near or nested keys on failure, while isUnder and parametersUnder match by whole
 * path components and messageKeyOf gives the first component. readMessage and writeMessage move a
 * named message between session and device.
 */
#include <VexaHost/DeviceSession.h>

#include <VexaHost/Error.h>
#include <VexaHost/KeySuggestions.h>

#include <fmt/format.h>

#include <stdexcept>

namespace vexa::host {

std::shared_ptr<ORV::SessionAPI> sessionIfAny(const ORV::OrvaneDevice& device) {
    const auto* model = dynamic_cast<const ORV::BaseVexaDevice*>(&device);
    return model ? model->getSessionAPI() : nullptr;
}

std::shared_ptr<ORV::SessionAPI> sessionOf(const ORV::OrvaneDevice& device) {
    auto session = sessionIfAny(device);
    if (!session) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("{} has no parameters (unsupported model or DFU mode)",
                                device.deviceId().serialNumber));
    }
    return session;
}

// Any exception from getParam is reported as KeyNotFound, with suggestions from nearestKeys over
// every key the session has, and the key and suggestions also go into the Error's details.
ORV::SessionAPI::Param parameterOf(const ORV::SessionAPI& session, std::string_view key) {
    try {
        return session.getParam(key);
    } catch (const std::exception&) {
        const auto keys = session.getKeys("");
        auto suggestions = nearestKeys(key, keys);
        if (suggestions.empty()) {
            // A message or group given instead of a field: show what lies under it.
            for (const auto& candidate : keys) {
                if (suggestions.size() == 3) {
                    break;
                }
                // An empty or "/" key would have every key under it, so it gets no nested
                // suggestions.
                if (isUnder(candidate, key) && !key.empty() && key != "/") {
                    suggestions.push_back(candidate);
                }
            }
        }
        nlohmann::json details = {{"key", std::string(key)}, {"suggestions", suggestions}};
        throw Error(ErrorCode::KeyNotFound,
                    fmt::format("unknown key \"{}\"{}", key, didYouMean(suggestions)),
                    std::move(details));
    }
}

// Trailing slashes on the prefix are ignored and an empty prefix matches everything. Otherwise the
// match must end at a component boundary: "/a/b" and "/a" are under "/a", but "/ab" is not.
bool isUnder(std::string_view key, std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.remove_suffix(1);
    }
    if (prefix.empty()) {
        return true;
    }
    return key.substr(0, prefix.size()) == prefix &&
           (key.size() == prefix.size() || key[prefix.size()] == '/');
}

std::vector<ORV::SessionAPI::Param> parametersUnder(const ORV::SessionAPI& session,
                                                    std::string_view prefix) {
    std::vector<ORV::SessionAPI::Param> params;
    // The result of getParams is filtered again, so only keys under the prefix by whole components
    // are kept.
    for (auto& param : session.getParams(prefix)) {
        if (isUnder(param.key(), prefix)) {
            params.push_back(std::move(param));
        }
    }
    return params;
}

std::string messageKeyOf(std::string_view key) {
    // Searching from index 1 skips a leading slash: "/Mixer/Gain" gives "/Mixer", and a key with
    // no second slash is returned whole.
    const auto second = key.find('/', 1);
    return std::string(key.substr(0, second));
}

void readMessage(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                 const std::string& message) {
    int count = 0;
    try {
        count = session.read(device, message);
    } catch (const std::exception& e) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("cannot read {} from {}: {}", message,
                                device.deviceId().serialNumber, e.what()));
    }
    // A read that reports fewer than one item counts as a failure, unlike a write.
    if (count < 1) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("cannot read {} from {}", message, device.deviceId().serialNumber));
    }
}

int writeMessage(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                 const std::string& message) {
    int count = 0;
    try {
        count = session.write(device, message);
    } catch (const std::exception& e) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("cannot write {} to {}: {}", message,
                                device.deviceId().serialNumber, e.what()));
    }
    // Zero is accepted here and returned to the caller; only a negative count fails.
    if (count < 0) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("cannot write {} to {}", message, device.deviceId().serialNumber));
    }
    return count;
}

} // namespace vexa::host
