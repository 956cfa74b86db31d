#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vexactl {

// What went wrong, in a form scripts can rely on: each code has a stable name (the "code"
// of a JSON error) and decides the exit code.
enum class ErrorCode {
    Usage,             // bad command line
    UnknownCommand,    // a command name that does not exist
    InvalidValue,      // a value that is not one of the field's values
    ReadOnly,          // a key that cannot be written
    WriteOnly,         // a key that cannot be read
    UnknownModel,      // a model or version the tool does not know
    DeviceFailure,     // the device refused, failed or went away
    PermissionDenied,  // devices present that this user may not open
    FileError,         // a file that cannot be read, parsed or written
    ProfileMismatch,   // a profile made for another model
    OutputError,       // standard output cannot be written (full disk, closed pipe)
    InvalidFirmware,   // a file that is not firmware the library takes (or a damaged one)
    WrongFirmware,     // firmware made for another model
    NotConfirmed,      // a firmware update not confirmed (no terminal to ask, or declined)
    DfuLibraryMissing, // the external DFU library is needed but not installed
    Internal,          // anything unforeseen
    NothingToDo,       // the request is already fulfilled
    DeviceNotFound,    // no such device
    KeyNotFound,       // no such key
};

// The name of a code in JSON errors: "invalid-value", "key-not-found", ...
std::string_view errorCodeName(ErrorCode code);
// 0 success, 1 failure (device, file, invalid value or usage), 2 nothing to do, 3 device or
// key not found.
int exitCodeOf(ErrorCode code);

// A failure the tool reports to the user and ends on. `details` are extra members of the
// JSON error object (the key, the valid names, ...).
class ToolError : public std::runtime_error {
public:
    ToolError(ErrorCode code, const std::string& message, nlohmann::json details = {})
        : std::runtime_error(message), code_(code), details_(std::move(details)) {}

    ErrorCode code() const { return code_; }
    int exitCode() const { return exitCodeOf(code_); }
    const nlohmann::json& details() const { return details_; }

    // A command that reports several errors itself ends with one of them marked so, for
    // its exit code alone.
    ToolError reported() const {
        ToolError copy = *this;
        copy.reported_ = true;
        return copy;
    }
    bool isReported() const { return reported_; }

private:
    ErrorCode code_;
    nlohmann::json details_;
    bool reported_ = false;
};

} // namespace vexactl
