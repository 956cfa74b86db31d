#include "tools/vexa-testbed/TestbedDeviceArgument.h"

#include <charconv>
#include <vector>

namespace ORV::Emulation {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

template <class T> std::optional<T> number(std::string_view text, int base = 10) {
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) {
        text.remove_prefix(2);
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "1.20" -> {1, 20}; "1.2.3" -> {1, 2, 3}.
std::optional<std::vector<uint16_t>> dotted(std::string_view text, size_t parts) {
    std::vector<uint16_t> out;
    for (std::string_view part : split(text, '.')) {
        auto n = number<uint16_t>(part);
        if (!n) {
            return std::nullopt;
        }
        out.push_back(*n);
    }
    if (out.size() != parts) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<TestbedDeviceArgument> parseTestbedDeviceArgument(std::string_view text,
                                                                std::string& error) {
    const std::vector<std::string_view> fields = split(text, ',');
    TestbedDeviceArgument argument;
    std::string_view head = fields.front();
    if (const size_t at = head.find('@'); at != std::string_view::npos) {
        auto v = dotted(head.substr(at + 1), 2);
        if (!v) {
            error = "the version after '@' must be MAJOR.MINOR";
            return std::nullopt;
        }
        argument.version = OrvaneDeviceVersionPair{(*v)[0], (*v)[1]};
        head = head.substr(0, at);
    }
    if (head.empty()) {
        error = "a device needs a model name";
        return std::nullopt;
    }
    argument.model = std::string(head);

    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        const size_t eq = field.find('=');
        const std::string_view key = field.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
        if (eq == std::string_view::npos) {
            error = "expected key=value, got \"" + std::string(field) + "\"";
            return std::nullopt;
        }
        if (key == "serial") {
            if (value.empty() || value.size() > 126) {
                error = "a serial number has 1 to 126 characters";
                return std::nullopt;
            }
            argument.serial = std::string(value);
        } else if (key == "location") {
            auto location = number<uint32_t>(value, 16);
            if (!location) {
                error = "location must be a hexadecimal location ID such as 0x01200000";
                return std::nullopt;
            }
            argument.location = *location;
        } else if (key == "fw") {
            auto v = dotted(value, 3);
            if (!v) {
                error = "fw must be MAJOR.MINOR.PATCH";
                return std::nullopt;
            }
            argument.firmware = OrvaneDeviceVersionTriple{(*v)[0], (*v)[1], (*v)[2]};
        } else {
            error = "unknown device option \"" + std::string(key) + "\"";
            return std::nullopt;
        }
    }
    return argument;
}

} // namespace ORV::Emulation
