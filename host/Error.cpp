/*
 * Maps each ErrorCode to a stable hyphenated name and back, and renders an Error as a JSON object
 * for machine-readable output.
 */
#include <VexaHost/Error.h>

namespace vexa::host {

std::string_view errorCodeName(ErrorCode code) {
    switch (code) {
    case ErrorCode::Usage:
        return "usage";
    case ErrorCode::UnknownCommand:
        return "unknown-command";
    case ErrorCode::InvalidValue:
        return "invalid-value";
    case ErrorCode::ReadOnly:
        return "read-only";
    case ErrorCode::WriteOnly:
        return "write-only";
    case ErrorCode::UnknownModel:
        return "unknown-model";
    case ErrorCode::DeviceFailure:
        return "device-failure";
    case ErrorCode::WriteRefused:
        return "write-refused";
    case ErrorCode::PermissionDenied:
        return "permission-denied";
    case ErrorCode::NoPermission:
        return "no-permission";
    case ErrorCode::FileError:
        return "file-error";
    case ErrorCode::ProfileMismatch:
        return "profile-mismatch";
    case ErrorCode::OutputError:
        return "output-error";
    case ErrorCode::InvalidFirmware:
        return "invalid-firmware";
    case ErrorCode::WrongFirmware:
        return "wrong-firmware";
    case ErrorCode::NotConfirmed:
        return "not-confirmed";
    case ErrorCode::DfuLibraryMissing:
        return "dfu-library-missing";
    case ErrorCode::Internal:
        return "internal";
    case ErrorCode::NothingToDo:
        return "nothing-to-do";
    case ErrorCode::DeviceNotFound:
        return "device-not-found";
    case ErrorCode::KeyNotFound:
        return "key-not-found";
    }
    // Reached only for a value outside the listed enumerators, which is named like Internal.
    return "internal";
}

std::optional<ErrorCode> errorCodeFromName(std::string_view name) {
    // Tries every value from 0 to KeyNotFound, so it finds only codes whose enumerator lies in
    // that range; an unknown name gives nullopt.
    for (int value = 0; value <= static_cast<int>(ErrorCode::KeyNotFound); ++value) {
        const auto code = static_cast<ErrorCode>(value);
        if (errorCodeName(code) == name) {
            return code;
        }
    }
    return std::nullopt;
}

nlohmann::json errorJson(const Error& error) {
    // The fields of an object-valued details are kept, and code and error are written last so they
    // replace any field of the same name; details of any other JSON type are dropped.
    nlohmann::json object =
        error.details().is_object() ? error.details() : nlohmann::json::object();
    object["code"] = std::string(errorCodeName(error.code()));
    object["error"] = error.what();
    return object;
}

} // namespace vexa::host
