#pragma once

#include <VexaAPI/VexaAPI.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ORV::Testing {

// A readable and writable unsigned parameter with a range, and the two ends of the range:
// what an end-to-end test writes from one side and reads on the other.
struct WritableParameter {
    std::string key;
    uint32_t first = 0;
    uint32_t second = 0;
};

inline std::optional<WritableParameter> findWritable(const SessionAPI& session) {
    for (const auto& param : session.getParams("")) {
        const auto limits = param.limits();
        if (!param.isReadable() || !param.isWritable() ||
            !std::holds_alternative<uint32_t>(param.get()) || !limits ||
            !std::holds_alternative<uint32_t>(limits->min) ||
            !std::holds_alternative<uint32_t>(limits->max)) {
            continue;
        }
        const uint32_t min = std::get<uint32_t>(limits->min);
        const uint32_t max = std::get<uint32_t>(limits->max);
        if (min < max) {
            return WritableParameter{std::string(param.key()), min, max};
        }
    }
    return std::nullopt;
}

} // namespace ORV::Testing
