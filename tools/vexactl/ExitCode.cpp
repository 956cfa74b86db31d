/*
 * Maps host error codes to process exit codes: 2 for nothing to do, 3 for not found, and 1 for
 * everything else.
 */
#include "ExitCode.h"

namespace vexactl {

int exitCodeOf(vexa::host::ErrorCode code) {
    using vexa::host::ErrorCode;
    switch (code) {
    case ErrorCode::NothingToDo:
        return 2;
    case ErrorCode::DeviceNotFound:
    case ErrorCode::KeyNotFound:
        return 3;
    default:
        return 1;
    }
}

} // namespace vexactl
