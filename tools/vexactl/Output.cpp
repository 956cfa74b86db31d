/*
 * Writes the tool's results and messages in text or JSON form; every JSON form goes through
 * jsonLine. Records go to standard output and are flushed one by one, so a failed write surfaces
 * at once as an output error. Errors and warnings go to the error stream and end with std::endl.
 */
#include "Output.h"
#include "ExitCode.h"

#include "FdOutputBuffer.h"
#include <VexaHost/PrintableText.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace vexactl {

using namespace vexa::host;

std::string jsonLine(const nlohmann::json& object) {
    // dump(-1) gives compact output on a single line; the replace handler substitutes invalid
    // UTF-8 instead of throwing.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Output::record(const nlohmann::json& object) {
    out_ << jsonLine(object) << '\n';
    flush();
}

void Output::error(const Error& error) {
    if (json_) {
        // Details that form an object are the base, so the "error", "code" and "exit" keys set
        // below overwrite any keys of the same name in them.
        nlohmann::json object =
            error.details().is_object() ? error.details() : nlohmann::json::object();
        object["error"] = error.what();
        object["code"] = errorCodeName(error.code());
        object["exit"] = exitCodeOf(error.code());
        err_ << jsonLine(object) << std::endl;
    } else {
        err_ << "vexactl: " << printable(error.what()) << std::endl;
    }
}

void Output::warning(std::string_view message) {
    if (json_) {
        err_ << jsonLine({{"warning", std::string(message)}}) << std::endl;
    } else {
        err_ << "vexactl: warning: " << printable(message) << std::endl;
    }
}

void Output::flush() {
    out_.flush();
    if (!out_.fail()) {
        return;
    }
    // A reason is only available when the stream writes through an FdOutputBuffer; any other
    // buffer yields the message without one.
    const auto* buffer = dynamic_cast<const FdOutputBuffer*>(out_.rdbuf());
    const int reason = buffer != nullptr ? buffer->error() : 0;
    throw Error(ErrorCode::OutputError,
                reason != 0
                    ? fmt::format("cannot write to standard output: {}", std::strerror(reason))
                    : std::string("cannot write to standard output"));
}

} // namespace vexactl
