/*
 * Helpers that reach an opened device's parameter session and its fields, and that turn library
 * failures into ToolErrors with a message for the user.
 */
#include "tools/vexactl/DeviceSession.h"

#include "tools/vexactl/ToolError.h"

#include <fmt/format.h>

#include <stdexcept>

namespace vexactl {

std::shared_ptr<ORV::SessionAPI> sessionOf(const ORV::OrvaneDevice& device) {
    // Only devices of the BaseVexaDevice type can hand out a session; any other device type, or a
    // null session, ends in the failure below.
    const auto* model = dynamic_cast<const ORV::BaseVexaDevice*>(&device);
    auto session = model ? model->getSessionAPI() : nullptr;
    if (!session) {
        throw ToolError::failure(fmt::format("{} has no parameters (unsupported model or DFU mode)",
                                             device.deviceId().serialNumber));
    }
    return session;
}

ORV::SessionAPI::Param parameterOf(const ORV::SessionAPI& session, std::string_view key) {
    try {
        return session.getParam(key);
    } catch (const std::exception& e) {
        // Any exception from getParam becomes bad input, keeping the library's own text after the
        // key.
        throw ToolError::badInput(
            fmt::format("unknown parameter \"{}\": {} (see vexactl show)", key, e.what()));
    }
}

std::string messageKeyOf(std::string_view key) {
    // The search starts at 1 to skip the leading slash. A key with no second slash, such as
    // "/input", is returned whole.
    const auto second = key.find('/', 1);
    return std::string(key.substr(0, second));
}

} // namespace vexactl
