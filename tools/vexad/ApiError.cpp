#include "tools/vexad/ApiError.h"

namespace vexad {

nlohmann::json ApiError::body() const {
    nlohmann::json object = details_.is_object() ? details_ : nlohmann::json::object();
    object["code"] = code_;
    object["error"] = what();
    return object;
}

nlohmann::json errorJson(const vexactl::ToolError& error) {
    nlohmann::json object =
        error.details().is_object() ? error.details() : nlohmann::json::object();
    object["code"] = std::string(vexactl::errorCodeName(error.code()));
    object["error"] = error.what();
    return object;
}

ApiError apiErrorOf(const vexactl::ToolError& error) {
    int status = 400;
    switch (error.code()) {
    case vexactl::ErrorCode::DeviceNotFound:
    case vexactl::ErrorCode::KeyNotFound:
    case vexactl::ErrorCode::UnknownModel:
        status = 404;
        break;
    case vexactl::ErrorCode::DeviceFailure:
    case vexactl::ErrorCode::PermissionDenied:
        status = 503;
        break;
    case vexactl::ErrorCode::Internal:
    case vexactl::ErrorCode::OutputError:
        status = 500;
        break;
    default:
        break;
    }
    return ApiError(status, std::string(vexactl::errorCodeName(error.code())), error.what(),
                    error.details());
}

} // namespace vexad
