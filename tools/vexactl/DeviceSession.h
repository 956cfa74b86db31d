#pragma once

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <string>
#include <string_view>

namespace vexactl {

// The parameter session of an opened device; ToolError when the device has none (a model
// without a session, or a device in DFU mode).
std::shared_ptr<ORV::SessionAPI> sessionOf(const ORV::OrvaneDevice& device);

// The parameter with the full key `key`; ToolError (bad input) naming the key when the
// session has no such message or field.
ORV::SessionAPI::Param parameterOf(const ORV::SessionAPI& session, std::string_view key);

// The message part of a full key: "/input" for "/input/xlr1/gain".
std::string messageKeyOf(std::string_view key);

} // namespace vexactl
