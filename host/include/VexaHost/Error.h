#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

// What went wrong, in a form scripts and clients can rely on: each code has a stable name,
// the "code" of a JSON error, which every front end reports the same way (the tool maps it
// to an exit code, the daemon to an HTTP status).
enum class ErrorCode {
    Usage,             // bad command line
    UnknownCommand,    // a command name that does not exist
    InvalidValue,      // a value that is not one of the field's values
    ReadOnly,          // a key that cannot be written
    WriteOnly,         // a key that cannot be read
    UnknownModel,      // a model or version the tool does not know
    DeviceFailure,     // the device failed or went away
    WriteRefused,      // the device refused a write, and still answers
    PermissionDenied,  // a device this user may not open
    NoPermission,      // a listing that found devices this user may not open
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
    KeyNotFound,       // no such key (keep last: errorCodeFromName walks up to it)
};

// The name of a code in JSON errors: "invalid-value", "key-not-found", ...
std::string_view errorCodeName(ErrorCode code);

// The code of a name that errorCodeName gives; nothing for any other text (a code that a
// newer daemon knows and this program does not).
std::optional<ErrorCode> errorCodeFromName(std::string_view name);

// A failure of a host operation: a code, a message for people and `details`, the extra
// members of the JSON error object (the key, the value, the range, the valid names, ...).
class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& message, nlohmann::json details = {})
        : std::runtime_error(message), code_(code), details_(std::move(details)) {}

    // A failure made of several refusals, each reported on its own (every bad assignment of
    // a set, in the order given).
    Error(ErrorCode code, const std::string& message, std::vector<Error> causes)
        : std::runtime_error(message), code_(code), causes_(std::move(causes)) {}

    ErrorCode code() const { return code_; }
    const nlohmann::json& details() const { return details_; }
    const std::vector<Error>& causes() const { return causes_; }

    // A front end that reports several errors itself ends with one of them marked so, for
    // its outcome alone.
    Error reported() const {
        Error copy = *this;
        copy.reported_ = true;
        return copy;
    }
    bool isReported() const { return reported_; }

private:
    ErrorCode code_;
    nlohmann::json details_;
    std::vector<Error> causes_;
    bool reported_ = false;
};

// The JSON form of an error: {"code": NAME, "error": MESSAGE, ...details}.
nlohmann::json errorJson(const Error& error);

} // namespace vexa::host
