// One table: every error code, the exit code vexactl ends with and the HTTP status vexad
// answers with.
#include "tools/vexactl/ExitCode.h"
#include "tools/vexad/ApiError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using vexa::host::ErrorCode;

// One row of the table: a code, the name used in JSON answers, vexactl's exit code and the
// daemon's HTTP status.
struct Mapping {
    ErrorCode code;
    const char* name;
    int exitCode;
    int httpStatus;
};

TEST(ErrorCodeMapping, EachCodeHasOneNameOneExitCodeAndOneStatus) {
    // The size check at the end compares the row count with KeyNotFound + 1, which equals the
    // number of codes only if the enumerators run from 0 without gaps and KeyNotFound is the last.
    const Mapping table[] = {
        {ErrorCode::Usage, "usage", 1, 400},
        {ErrorCode::UnknownCommand, "unknown-command", 1, 400},
        {ErrorCode::InvalidValue, "invalid-value", 1, 400},
        {ErrorCode::ReadOnly, "read-only", 1, 400},
        {ErrorCode::WriteOnly, "write-only", 1, 400},
        {ErrorCode::UnknownModel, "unknown-model", 1, 404},
        {ErrorCode::DeviceFailure, "device-failure", 1, 503},
        {ErrorCode::WriteRefused, "write-refused", 1, 400},
        {ErrorCode::PermissionDenied, "permission-denied", 1, 503},
        {ErrorCode::NoPermission, "no-permission", 1, 503},
        {ErrorCode::FileError, "file-error", 1, 400},
        {ErrorCode::ProfileMismatch, "profile-mismatch", 1, 400},
        {ErrorCode::OutputError, "output-error", 1, 500},
        {ErrorCode::InvalidFirmware, "invalid-firmware", 1, 400},
        {ErrorCode::WrongFirmware, "wrong-firmware", 1, 400},
        {ErrorCode::NotConfirmed, "not-confirmed", 1, 400},
        {ErrorCode::DfuLibraryMissing, "dfu-library-missing", 1, 400},
        {ErrorCode::Internal, "internal", 1, 500},
        {ErrorCode::NothingToDo, "nothing-to-do", 2, 400},
        {ErrorCode::DeviceNotFound, "device-not-found", 3, 404},
        {ErrorCode::KeyNotFound, "key-not-found", 3, 404},
    };
    std::set<std::string> names;
    for (const auto& m : table) {
        EXPECT_EQ(vexa::host::errorCodeName(m.code), m.name);
        // What the daemon answers is read back as the same code by the tool's client.
        EXPECT_EQ(vexa::host::errorCodeFromName(m.name), m.code) << m.name;
        // insert returns false for a name already in the set, which catches two codes that share
        // one name.
        EXPECT_TRUE(names.insert(m.name).second) << m.name << " twice";
        EXPECT_EQ(vexactl::exitCodeOf(m.code), m.exitCode) << m.name;
        // The detail {"key": "/k"} has to reach the answer body unchanged, whatever the code.
        const auto answer =
            vexad::apiErrorOf(vexa::host::Error(m.code, "message", {{"key", "/k"}}));
        EXPECT_EQ(answer.status(), m.httpStatus) << m.name;
        EXPECT_EQ(answer.code(), m.name);
        EXPECT_EQ(answer.body()["key"], "/k") << m.name;
    }
    EXPECT_EQ(std::size(table), static_cast<std::size_t>(ErrorCode::KeyNotFound) + 1)
        << "a code is missing from the table";
    // A name that is not in the table maps to no code at all.
    EXPECT_FALSE(vexa::host::errorCodeFromName("no-such-code"));
}

} // namespace
