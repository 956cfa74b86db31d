#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string_view>

namespace vexactl {

// Where the tool's results and errors go, and in which form: text for people, or JSON
// (one object per line) for scripts. Data goes to `out`, errors to `err`.
class Output {
public:
    Output(std::ostream& out, std::ostream& err, bool json) : out_(out), err_(err), json_(json) {}

    bool json() const { return json_; }
    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }

    // One JSON object on its own line, flushed at once so that a reader of a running
    // command sees each record as it happens.
    void record(const nlohmann::json& object);
    // An error, as "vexactl: MESSAGE" or as {"error": MESSAGE}.
    void error(std::string_view message);

private:
    std::ostream& out_;
    std::ostream& err_;
    bool json_;
};

} // namespace vexactl
