#include <VexaHost/MeterSelection.h>

#include <VexaHost/DeviceSession.h>
#include <VexaHost/ParameterText.h>

namespace vexa::host {

namespace {

bool isNumeric(const ORV::SessionAPI::Param& param) {
    const auto kind = valueKindOf(param);
    return kind != ValueKind::Text && kind != ValueKind::Bool && !param.isEnum();
}

// What counts as a meter without a /level message: a number the device reports by itself
// (readable, not writable, polled) that is a level or a gain reduction.
bool looksLikeMeter(const ORV::SessionAPI::Param& param) {
    if (!param.isReadable() || param.isWritable() || !param.isTick() || !isNumeric(param)) {
        return false;
    }
    const auto key = param.key();
    return unitOf(param) == "dB" || key.find("level") != std::string_view::npos ||
           key.find("meter") != std::string_view::npos;
}

} // namespace

std::vector<ORV::SessionAPI::Param> meterParams(const ORV::SessionAPI& session,
                                                std::string_view prefix) {
    std::vector<ORV::SessionAPI::Param> found;
    if (!prefix.empty()) {
        for (auto& param : parametersUnder(session, prefix)) {
            if (param.isReadable() && isNumeric(param)) {
                found.push_back(std::move(param));
            }
        }
        return found;
    }
    for (auto& param : parametersUnder(session, "/level")) {
        if (param.isReadable() && isNumeric(param)) {
            found.push_back(std::move(param));
        }
    }
    if (found.empty()) {
        for (auto& param : session.getParams("")) {
            if (looksLikeMeter(param)) {
                found.push_back(std::move(param));
            }
        }
    }
    return found;
}

} // namespace vexa::host
