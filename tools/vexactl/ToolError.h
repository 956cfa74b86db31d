#pragma once

#include <stdexcept>
#include <string>

namespace vexactl {

// A failure the tool reports to the user and ends on. Bad input from the command line
// exits with 2, everything else (a device that cannot be opened or refuses a value) with 1.
class ToolError : public std::runtime_error {
public:
    enum class Kind { BadInput, Failure };

    ToolError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    static ToolError badInput(const std::string& message) { return {Kind::BadInput, message}; }
    static ToolError failure(const std::string& message) { return {Kind::Failure, message}; }

    int exitCode() const { return kind_ == Kind::BadInput ? 2 : 1; }

private:
    Kind kind_;
};

} // namespace vexactl
