#pragma once

#include <VexaHost/Error.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace vexad {

// A request the API refuses: an HTTP status and a JSON body {"code": NAME, "error": MESSAGE,
// ...details}. Codes are stable names that clients may rely on ("device-not-found",
// "invalid-value", "forbidden-origin", ...); messages are for people.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string code, const std::string& message, nlohmann::json details = {})
        : std::runtime_error(message), status_(status), code_(std::move(code)),
          details_(std::move(details)) {}

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const nlohmann::json& details() const { return details_; }

    // {"code", "error", ...details}
    nlohmann::json body() const;

private:
    int status_;
    std::string code_;
    nlohmann::json details_;
};

// A host error as the API answers it: not found 404, device failures 503, the rest 400.
ApiError apiErrorOf(const vexa::host::Error& error);

} // namespace vexad
