/*
 * Turns an ApiError into its JSON body and maps host errors onto HTTP statuses, keeping the host
 * code's stable name as the API code.
 */
#include "ApiError.h"

namespace vexad {

nlohmann::json ApiError::body() const {
    // Details that are not a JSON object are dropped rather than merged.
    nlohmann::json object = details_.is_object() ? details_ : nlohmann::json::object();
    // Written after the details are copied, so a detail named "code" or "error" is overwritten.
    object["code"] = code_;
    object["error"] = what();
    return object;
}

ApiError apiErrorOf(const vexa::host::Error& error) {
    // Any code not listed stays 400, such as invalid-value; key-not-found gives 404,
    // permission-denied 503 and internal 500.
    int status = 400;
    switch (error.code()) {
    case vexa::host::ErrorCode::DeviceNotFound:
    case vexa::host::ErrorCode::KeyNotFound:
    case vexa::host::ErrorCode::UnknownModel:
        status = 404;
        break;
    case vexa::host::ErrorCode::DeviceFailure:
    case vexa::host::ErrorCode::PermissionDenied:
    case vexa::host::ErrorCode::NoPermission:
        status = 503;
        break;
    case vexa::host::ErrorCode::Internal:
    case vexa::host::ErrorCode::OutputError:
        status = 500;
        break;
    default:
        break;
    }
    return ApiError(status, std::string(vexa::host::errorCodeName(error.code())), error.what(),
                    error.details());
}

} // namespace vexad
