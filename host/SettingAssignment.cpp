#include <VexaHost/SettingAssignment.h>

#include <VexaHost/DeviceSession.h>
#include <VexaHost/ValueParser.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vexa::host {

namespace {

AssignedSetting check(const ORV::SessionAPI& session, const Assignment& assignment) {
    auto param = parameterOf(session, assignment.key);
    if (!param.isWritable()) {
        throw Error(ErrorCode::ReadOnly, fmt::format("{} is read-only", assignment.key),
                    {{"key", assignment.key}});
    }
    auto value = parseJsonValue(param, assignment.value);
    return {std::move(param), std::move(value)};
}

// The messages the settings lie in, each once, in the order first touched.
struct TouchedMessage {
    std::string key;
    bool readable = false;
    bool operator==(const TouchedMessage&) const = default;
};

std::vector<TouchedMessage> touchedMessages(const std::vector<AssignedSetting>& settings) {
    std::vector<TouchedMessage> messages;
    for (const auto& setting : settings) {
        TouchedMessage message{messageKeyOf(setting.param.key()), setting.param.isReadable()};
        if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
            messages.push_back(std::move(message));
        }
    }
    return messages;
}

void readReadable(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                  const std::vector<TouchedMessage>& messages) {
    for (const auto& message : messages) {
        if (message.readable) {
            readMessage(session, device, message.key);
        }
    }
}

} // namespace

AssignmentReport applyAssignments(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                                  const std::vector<Assignment>& assignments) {
    AssignmentReport report;
    std::vector<Error> refusals;
    for (const auto& assignment : assignments) {
        try {
            report.settings.push_back(check(session, assignment));
        } catch (const Error& e) {
            refusals.push_back(e);
        }
    }
    if (!refusals.empty()) {
        const auto first = std::find_if(refusals.begin(), refusals.end(), [](const Error& e) {
            return e.code() != ErrorCode::KeyNotFound;
        });
        const auto code = first != refusals.end() ? first->code() : ErrorCode::KeyNotFound;
        const auto count = refusals.size();
        throw Error(code,
                    fmt::format("{} of {} value(s) refused; nothing was written", count,
                                assignments.size()),
                    std::move(refusals));
    }

    // Start from what the device holds now, so that only the named fields change.
    const auto messages = touchedMessages(report.settings);
    readReadable(session, device, messages);
    std::size_t nothing = 0;
    for (const auto& setting : report.settings) {
        // A trigger's zero value (outside the field's range) means "nothing": the message
        // stays all zero and is not sent.
        if (!setting.param.isReadable() && !setting.param.set_check(setting.value)) {
            ++nothing;
            continue;
        }
        try {
            setting.param.set(setting.value);
        } catch (const std::exception& e) {
            // Drop what was staged so far: the next write of these messages must not carry
            // half of this request.
            try {
                readReadable(session, device, messages);
            } catch (const Error&) {
            }
            const std::string key(setting.param.key());
            throw Error(ErrorCode::InvalidValue, fmt::format("{}: {}", key, e.what()),
                        {{"key", key}});
        }
    }
    if (nothing == report.settings.size()) {
        report.written = false;
        return report;
    }
    for (const auto& message : messages) {
        try {
            writeMessage(session, device, message.key);
        } catch (const Error& e) {
            // A device that still answers refused the write; what it holds now (the
            // messages written before this one included) is what the caller reports.
            try {
                readReadable(session, device, messages);
            } catch (const Error&) {
                throw e;
            }
            throw Error(ErrorCode::WriteRefused,
                        fmt::format("{} refused {} (the device still answers): {}",
                                    device.deviceId().serialNumber, message.key, e.what()),
                        {{"message", message.key}, {"serial", device.deviceId().serialNumber}});
        }
    }
    // What the device now reports, not what was asked for: a float is rounded to the
    // field's step, and a device may refuse a change.
    readReadable(session, device, messages);
    return report;
}

} // namespace vexa::host
