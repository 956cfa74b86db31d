/*
 * Turns the command line into DaemonOptions. CLI11 reads the flags, and parseListenAddress then
 * splits the --listen text. It accepts HOST:PORT where HOST holds no colon, or a bracketed host.
 * Help, version and usage errors come back as a message with an exit code and no options.
 */
#include "DaemonOptions.h"

#include <VexaAPI/VexaAPI.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>

namespace vexad {

std::optional<std::pair<std::string, int>> parseListenAddress(const std::string& text) {
    std::string host;
    std::string_view portText;
    // Bracketed form: "[::1]:8080" gives host "::1" and port text "8080". Both "[::1]" and
    // "[::1]8080" fail, because no colon follows the bracket.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        portText = std::string_view(text).substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Exactly one colon is allowed here, so an unbracketed IPv6 address such as "::1:80" is
        // refused.
        if (colon == std::string::npos || text.find(':') != colon) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        portText = std::string_view(text).substr(colon + 1);
    }
    int port = -1;
    const auto [ptr, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars must consume the whole port text and land in 0..65535, so "80x", "", "-1" and
    // "70000" all fail. An empty host, as in ":80" or "[]:80", fails too. Port 0 passes and means
    // any free port.
    if (host.empty() || portText.empty() || ec != std::errc() ||
        ptr != portText.data() + portText.size() || port < 0 || port > 65535) {
        return std::nullopt;
    }
    return std::pair{host, port};
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    CLI::App app("Serves the Vexa USB audio devices of this user: a JSON API with live events "
                 "and a web interface, on the loopback interface.",
                 "vexad");
    DaemonOptions options;
    std::string listen = fmt::format("127.0.0.1:{}", kDefaultPort);
    int pollMs = 50;
    bool version = false;
    app.add_option("--listen", listen,
                   fmt::format("Address and port to serve on (default 127.0.0.1:{}; port 0: any "
                               "free port). Other addresses than loopback ones expose the "
                               "devices to the network",
                               kDefaultPort))
        ->type_name("HOST:PORT");
    app.add_flag("--simulated", options.simulated,
                 "Also serve the simulated devices (vendor 0xFFFE)");
    app.add_option("--emulate", options.emulate,
                   "Serve an emulated device on an in-process bus instead of the USB devices "
                   "(repeatable)")
        ->type_name("MODEL[@MAJOR.MINOR]");
    app.add_option("--poll-ms", pollMs, "Polling period of every device in milliseconds")
        ->check(CLI::Range(10, 10000))
        ->default_val(50);
    app.add_flag("-v", options.verbosity, "More log lines: -v (the daemon's), -vv (library trace)");
    app.add_flag("--version", version, "Print the version");
    app.footer(fmt::format(
        "Limits: JSON bodies at most {} bytes (1 MiB), firmware images at most {} bytes "
        "(16 MiB).\nThe web interface is at http://127.0.0.1:{}/ by default. Requests must name "
        "the daemon as their Host (127.0.0.1, localhost or [::1] with the port), and requests "
        "that change something may carry no Origin but the daemon's own.\nWhile it runs, "
        "vexactl goes through it (it writes $XDG_RUNTIME_DIR/vexad/endpoint.json).",
        kJsonBodyLimit, kFirmwareBodyLimit, kDefaultPort));

    ParsedCommandLine result;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        // Help requests also arrive as parse errors, and app.exit returns 0 for them after writing
        // into the two streams. Any real parse error is reported with exit code 1.
        result.exitCode = app.exit(e, out, err);
        result.message = out.str() + err.str();
        if (result.exitCode != 0) {
            result.exitCode = 1;
        }
        return result;
    }
    // --version leaves options empty with exit code 0, so there is nothing to run, only the
    // message.
    if (version) {
        result.message =
            fmt::format("vexad {} (library {})\n", VEXAD_VERSION, vexaapi_getVersionAsStr());
        return result;
    }
    const auto address = parseListenAddress(listen);
    if (!address) {
        result.message = fmt::format("vexad: --listen {}: not HOST:PORT, as in 127.0.0.1:{} or "
                                     "[::1]:{}\n",
                                     listen, kDefaultPort, kDefaultPort);
        result.exitCode = 1;
        return result;
    }
    options.host = address->first;
    options.port = address->second;
    // --poll-ms has already been held to 10..10000 by its range check.
    options.poll = std::chrono::milliseconds(pollMs);
    result.options = options;
    return result;
}

} // namespace vexad
