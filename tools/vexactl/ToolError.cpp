/*
 * Maps each ErrorCode to the stable name scripts see in JSON errors and to the process exit code.
 * The two functions are separate switches over the same enum, and ToolError::exitCode relies on
 * the second.
 */
#include "tools/vexactl/ToolError.h"

namespace vexactl {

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
    case ErrorCode::PermissionDenied:
        return "permission-denied";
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
    // Reached only for a value that is none of the enumerators, such as a cast integer; it is
    // named as internal rather than left empty.
    return "internal";
}

int exitCodeOf(ErrorCode code) {
    switch (code) {
    case ErrorCode::NothingToDo:
        return 2;
    case ErrorCode::DeviceNotFound:
    case ErrorCode::KeyNotFound:
        return 3;
    // Every other code, Usage and Internal included, exits 1: InvalidValue gives 1, NothingToDo 2,
    // KeyNotFound 3.
    default:
        return 1;
    }
}

} // namespace vexactl
