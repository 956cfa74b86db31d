#pragma once

#include "tools/vexactl/ToolError.h"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <string_view>

namespace vexactl {

// Where the tool's results and errors go, and in which form: text for people, or JSON
// (one object per line) for scripts. Data goes to `out`, errors and warnings to `err`.
class Output {
public:
    Output(std::ostream& out, std::ostream& err, bool json) : out_(out), err_(err), json_(json) {}

    bool json() const { return json_; }
    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }

    // One JSON object on its own line, flushed at once so that a reader of a running
    // command sees each record as it happens. Raises ToolError (output-error) when standard
    // output no longer takes it.
    void record(const nlohmann::json& object);
    // An error: "vexactl: MESSAGE", or {"error": MESSAGE, "code": NAME, ...details}.
    void error(const ToolError& error);
    // Something the user should know that does not end the command: "vexactl: warning:
    // MESSAGE", or {"warning": MESSAGE}.
    void warning(std::string_view message);

    // Flushes standard output; raises ToolError (output-error) with the reason when what
    // was written did not all arrive (a full disk, a closed pipe).
    void flush();

private:
    std::ostream& out_;
    std::ostream& err_;
    bool json_;
};

// A JSON document as one line; bytes that are not UTF-8 (device strings) are replaced.
std::string jsonLine(const nlohmann::json& object);

// Text that came from a device (serial numbers, text fields) as a terminal may show it: a
// control character (C0, DEL, C1) or a byte that is not UTF-8 becomes "\xNN", so that a
// device cannot move the cursor, retitle the window or inject input through its strings.
std::string printable(std::string_view text);

} // namespace vexactl
