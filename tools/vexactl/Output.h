#pragma once

#include <VexaHost/Error.h>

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
    // command sees each record as it happens. Raises Error (output-error) when standard
    // output no longer takes it.
    void record(const nlohmann::json& object);
    // An error: "vexactl: MESSAGE", or {"error": MESSAGE, "code": NAME, ...details}.
    void error(const vexa::host::Error& error);
    // Something the user should know that does not end the command: "vexactl: warning:
    // MESSAGE", or {"warning": MESSAGE}.
    void warning(std::string_view message);

    // Flushes standard output; raises Error (output-error) with the reason when what
    // was written did not all arrive (a full disk, a closed pipe).
    void flush();

private:
    std::ostream& out_;
    std::ostream& err_;
    bool json_;
};

// A JSON document as one line; bytes that are not UTF-8 (device strings) are replaced.
std::string jsonLine(const nlohmann::json& object);

} // namespace vexactl
