#include "tools/vexactl/Output.h"

#include <ostream>

namespace vexactl {

void Output::record(const nlohmann::json& object) {
    // Device strings are not guaranteed to be UTF-8; replace what is not rather than abort.
    out_ << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

void Output::error(std::string_view message) {
    if (json_) {
        const nlohmann::json object = {{"error", std::string(message)}};
        err_ << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        err_ << "vexactl: " << message << std::endl;
    }
}

} // namespace vexactl
