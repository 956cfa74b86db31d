/*
 * Implements show, get and set for device parameters. Each opens the selected device through the
 * context's directory, takes its session, and finds parameters by prefix or key. Results go
 * through Output as JSON records or as text. Only set changes the device: it reads the message
 * that carries the field, edits the field, writes the whole message and reads it back.
 */
#include "tools/vexactl/Commands.h"
#include "tools/vexactl/DeviceSession.h"
#include "tools/vexactl/ParameterText.h"
#include "tools/vexactl/ToolError.h"

#include <fmt/format.h>

#include <ostream>

namespace vexactl {

namespace {

void printParameter(Output& output, const ORV::SessionAPI::Param& param) {
    if (output.json()) {
        output.record(parameterJson(param));
    } else {
        output.out() << param << '\n';
    }
}

} // namespace

int runShow(CommandContext& context, const std::string& device, const std::string& prefix,
            ORV::PrintDetailLevel level) {
    const auto opened = context.directory.openSelected(device);
    const auto session = sessionOf(*opened);
    const auto params = session->getParams(prefix);
    // A prefix that matches nothing is bad input, so show never succeeds with an empty listing.
    if (params.empty()) {
        throw ToolError::badInput(fmt::format("no parameter begins with \"{}\"", prefix));
    }
    auto& output = context.output;
    if (output.json()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& param : params) {
            list.push_back(parameterJson(param));
        }
        // In JSON mode all parameters go into a single record together with the device serial,
        // rather than one record each.
        output.record({{"serial", opened->deviceId().serialNumber}, {"parameters", list}});
    } else {
        printParams(output.out(), level, params);
        // Text output is written straight to the stream, so it is flushed here; record would
        // otherwise have done the flushing.
        output.out().flush();
    }
    return 0;
}

int runGet(CommandContext& context, const std::string& device, const std::string& key) {
    const auto opened = context.directory.openSelected(device);
    const auto session = sessionOf(*opened);
    const auto param = parameterOf(*session, key);
    if (!param.isReadable()) {
        throw ToolError::badInput(fmt::format("{} cannot be read: its message is write-only", key));
    }
    printParameter(context.output, param);
    return 0;
}

int runSet(CommandContext& context, const std::string& device, const std::string& key,
           const std::string& text) {
    const auto opened = context.directory.openSelected(device);
    const auto session = sessionOf(*opened);
    const auto param = parameterOf(*session, key);
    if (!param.isWritable()) {
        throw ToolError::badInput(fmt::format("{} is read-only", key));
    }
    // Reads and writes move a whole message, named from the key, not a single field.
    const auto message = messageKeyOf(param.key());
    // Start from what the device holds now, so that only this field changes.
    if (param.isReadable() && session->read(*opened, message) < 1) {
        // A read counts as failed below 1, while the write below fails only below 0.
        throw ToolError::failure(fmt::format("cannot read {} from the device", message));
    }
    // The text is parsed against the field's current value type; parse errors already raise bad
    // input.
    const auto value = parseParameterValue(param, text);
    try {
        // Exceptions from set, such as a rejected value, become bad input prefixed with the key.
        param.set(value);
    } catch (const std::exception& e) {
        throw ToolError::badInput(fmt::format("{}: {}", key, e.what()));
    }
    if (session->write(*opened, message) < 0) {
        throw ToolError::failure(fmt::format("cannot write {} to the device", message));
    }
    if (!param.isReadable()) {
        // A write-only message (a trigger) has nothing to read back.
        if (context.output.json()) {
            // Reports the value as sent, in display form, because nothing can be read back.
            context.output.record({{"key", key}, {"sent", displayText(value)}});
        } else {
            context.output.out() << key << ": sent " << displayText(value) << '\n';
        }
        return 0;
    }
    // Show what the device now reports, not what was asked for: the value may have been
    // rounded to the field's step.
    if (session->read(*opened, message) < 1) {
        throw ToolError::failure(fmt::format("cannot read {} back from the device", message));
    }
    printParameter(context.output, param);
    return 0;
}

} // namespace vexactl
