#pragma once

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

// The parameter session of an opened device, or null when it has none (a model without a
// session, or a device in DFU mode).
std::shared_ptr<ORV::SessionAPI> sessionIfAny(const ORV::OrvaneDevice& device);
// The same, but Error (device-failure) when the device has none.
std::shared_ptr<ORV::SessionAPI> sessionOf(const ORV::OrvaneDevice& device);

// The parameter with the full key `key`; Error (key-not-found) naming the key and the
// nearest keys when the session has no such key.
ORV::SessionAPI::Param parameterOf(const ORV::SessionAPI& session, std::string_view key);

// Whether `key` lies under `prefix` by whole path components: "/input/xlr1" takes
// "/input/xlr1/gain" but not "/input/xlr10/gain"; "/" and "" take every key.
bool isUnder(std::string_view key, std::string_view prefix);
// The parameters under `prefix` (see isUnder), in catalogue order.
std::vector<ORV::SessionAPI::Param> parametersUnder(const ORV::SessionAPI& session,
                                                    std::string_view prefix);

// The message part of a full key: "/input" for "/input/xlr1/gain".
std::string messageKeyOf(std::string_view key);

// Reads one message from the device now; Error (device-failure) when it cannot.
void readMessage(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                 const std::string& message);
// Writes one message's staged values now and returns the byte count (0: nothing to send);
// Error (device-failure) when it cannot.
int writeMessage(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                 const std::string& message);

} // namespace vexa::host
