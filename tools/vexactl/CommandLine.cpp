/*
 * Runs the whole tool: builds the CLI11 command line from the command table and the global
 * options, finds the chosen command and runs it, directly or through a running vexad. Before CLI11
 * parses, the raw arguments are scanned twice: once for --json so that even parse errors print in
 * the requested form, and once for the command word so that an unknown command gets a suggestion.
 * Every Error and standard exception ends in CommandLine::run(), which prints it through Output
 * and turns its code into the exit code. Output, options and command objects all live in one
 * CommandLine for one call.
 */
#include "CommandLine.h"
#include "ExitCode.h"

#include "Command.h"
#include "CommandTable.h"
#include "DaemonClient.h"
#include "FdOutputBuffer.h"
#include "Output.h"
#include "VersionReport.h"
#include <VexaHost/DeviceDirectory.h>
#include <VexaHost/EmulatedDevices.h>
#include <VexaHost/Error.h>
#include <VexaHost/KeySuggestions.h>

#include <VexaAPI/VexaAPI.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace vexactl {

using namespace vexa::host;

namespace {

constexpr const char* kExitCodes =
    "Exit codes: 0 success, 1 failure (device, file, invalid value or usage), 2 nothing to "
    "do, 3 device or key not found. With --json every error is one JSON object on standard "
    "error: {\"error\": MESSAGE, \"code\": NAME, \"exit\": CODE, ...}.";

constexpr const char* kGlobalOptions =
    "Global options (before or after the command):\n"
    "  --json                        results as JSON (one object per line), errors as JSON\n"
    "  --simulated                   also use the simulated devices (vendor 0xFFFE)\n"
    "  --emulate MODEL[@MAJOR.MINOR] an emulated device on an in-process bus instead of the\n"
    "                                USB devices (repeatable)\n"
    "  --direct                      open the devices even when vexad runs (it owns them\n"
    "                                while it runs; by default commands go through it)\n"
    "  -v, -vv                       library log verbosity (-vv: trace)\n"
    "  --version                     tool and library versions\n"
    "  -h, --help                    help (vexactl help COMMAND for a command)";

// Exact match only, and only before a "--" that ends the options; it runs before parsing, so the
// flag counts wherever it stands among the options.
bool hasFlag(int argc, const char* const* argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        }
        if (std::strcmp(argv[i], flag) == 0) {
            return true;
        }
    }
    return false;
}

// The first word that is not an option: the command the user meant.
std::optional<std::string> commandWord(int argc, const char* const* argv) {
    // Skips every word starting with a dash, and the word after --emulate, the only global option
    // that takes a value: in "vexactl --emulate VexaDelta2 list" the result is "list". After "--"
    // the next word is taken as it stands.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") {
            return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
        }
        if (word == "--emulate") {
            ++i; // its value
            continue;
        }
        if (!word.empty() && word.front() == '-') {
            continue;
        }
        return std::string(word);
    }
    return std::nullopt;
}

// Only standard output is measured: the stream counts when it is std::cout itself or writes
// through an FdOutputBuffer on descriptor 1; anything else keeps the 80 by 24 defaults with
// isTerminal false.
TerminalSize terminalOf(const std::ostream& out) {
    TerminalSize size;
    const auto* buffer = dynamic_cast<const FdOutputBuffer*>(out.rdbuf());
    const bool standardOutput = &out == &std::cout || (buffer && buffer->fd() == STDOUT_FILENO);
    if (!standardOutput || isatty(STDOUT_FILENO) == 0) {
        return size;
    }
    size.isTerminal = true;
    winsize window{};
    // A zero width or height is treated like a failed query and falls through to the environment.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
        size.columns = window.ws_col;
        size.rows = window.ws_row;
        return size;
    }
    // A terminal that does not tell its size (a serial console): what the shell says.
    if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0) {
        size.columns = static_cast<std::size_t>(std::atoi(columns));
    }
    if (const char* rows = std::getenv("LINES"); rows && std::atoi(rows) > 0) {
        size.rows = static_cast<std::size_t>(std::atoi(rows));
    }
    return size;
}

class CommandLine {
public:
    CommandLine(std::ostream& out, std::ostream& err, const std::atomic<bool>& stop, bool json)
        : output_(out, err, json), stop_(stop) {}

    // Output is flushed here only on success; on failure report() flushes it first. Any other
    // exception becomes ErrorCode::Internal so it gets the same printed form and exit code.
    int run(int argc, const char* const* argv) {
        try {
            const int code = parseAndRun(argc, argv);
            output_.flush();
            return code;
        } catch (const Error& e) {
            report(e);
            return exitCodeOf(e.code());
        } catch (const std::exception& e) {
            const Error internal(ErrorCode::Internal, e.what());
            report(internal);
            return exitCodeOf(internal.code());
        }
    }

private:
    void report(const Error& error) {
        // An error already printed is not printed again.
        if (error.isReported()) {
            return;
        }
        // What was printed before the error still goes out; a broken output is the error.
        try {
            // Flushing an output that already failed would only raise again; a flush failure is
            // dropped so the original error still gets printed.
            if (error.code() != ErrorCode::OutputError) {
                output_.flush();
            }
        } catch (const Error&) {
        }
        output_.error(error);
    }

    void define() {
        app_.description("Finds, shows and changes the settings of Vexa USB audio devices.");
        // At most one subcommand; zero is allowed so that --version and --help work alone, and a
        // missing command is reported in parseAndRun() instead.
        app_.require_subcommand(0, 1);
        // Global options may also follow the command: "vexactl list --json".
        app_.fallthrough();
        app_.footer(std::string(kGlobalOptions) +
                    "\n\nvexactl help COMMAND shows a command's "
                    "options.\n" +
                    kExitCodes);
        app_.add_flag("--json", json_, "Print JSON: one object per line, errors included");
        app_.add_flag("--simulated", simulated_, "Also use the simulated devices (vendor 0xFFFE)");
        app_.add_option("--emulate", emulate_,
                        "Put an emulated device on an in-process bus instead of using the real "
                        "ones (repeatable)")
            ->type_name("MODEL[@MAJOR.MINOR]");
        app_.add_flag("--direct", direct_,
                      "Open the devices even when vexad runs (by default commands go through "
                      "it)");
        app_.add_flag("-v", verbosity_, "Library log verbosity: -v, -vv (trace)");
        app_.add_flag("--version", version_, "Tool and library versions");

        // Each command registers its subcommand on app_, and subcommands_ pairs that subcommand
        // with its Command so the parsed one can be found after parsing.
        commands_ = makeCommandTable();
        const std::string footer = std::string(kGlobalOptions) + "\n\n" + kExitCodes;
        for (const auto& command : commands_) {
            auto* sub = command->define(app_);
            sub->footer(footer);
            // Commands with commands of their own ("fw info"): theirs list the globals too.
            for (auto* nested : sub->get_subcommands({})) {
                const auto own = nested->get_footer();
                // A nested command keeps its own footer, with the global options and exit codes
                // appended.
                nested->footer(own.empty() ? footer : own + "\n\n" + footer);
            }
            subcommands_.emplace_back(sub, command.get());
        }
        help_ = app_.add_subcommand("help", "Help on the tool or on one command");
        help_->add_option("COMMAND", helpTopic_, "The command");
        help_->footer(footer);
    }

    // CLI11 hides subcommands with an empty group from help, so they are left out here too; help
    // is added by hand because it is not in the table.
    std::vector<std::string> commandNames() const {
        std::vector<std::string> names;
        for (const auto& [sub, command] : subcommands_) {
            if (!sub->get_group().empty()) {
                names.push_back(sub->get_name());
            }
        }
        names.emplace_back("help");
        return names;
    }

    int parseAndRun(int argc, const char* const* argv) {
        define();
        const auto word = commandWord(argc, argv);
        // Checked before CLI11 parses, so an unknown word gets the nearest known name as a
        // suggestion and the unknown-command code instead of a generic usage error.
        if (word) {
            bool known = *word == "help";
            for (const auto& [sub, command] : subcommands_) {
                known = known || sub->get_name() == *word;
            }
            if (!known) {
                const auto names = commandNames();
                throw Error(ErrorCode::UnknownCommand,
                            fmt::format("unknown command \"{}\"{}; the commands are {} "
                                        "(see vexactl --help)",
                                        *word, didYouMean(nearestKeys(*word, names, 1)),
                                        fmt::join(names, ", ")),
                            {{"command", *word}});
            }
        }
        try {
            app_.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            output_.out() << app_.help();
            return 0;
        } catch (const CLI::ParseError& e) {
            // Help for a subcommand is thrown from inside it; anything else is a usage error.
            if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
                std::ostringstream text;
                app_.exit(e, text, text);
                output_.out() << text.str();
                return 0;
            }
            // When a command word was found, the usage message names it, e.g. "see vexactl set
            // --help".
            throw Error(ErrorCode::Usage, fmt::format("{} (see vexactl{} --help)", e.what(),
                                                      word ? " " + *word : std::string()));
        }

        if (verbosity_ > 0) {
            // -vvv and beyond count as 2, the highest level passed on.
            vexaapi_setVerbosityLevel(static_cast<uint32_t>(std::min(verbosity_, 2)));
        }
        // --version alone prints the version report; given together with a command, it does not
        // stop that command from running.
        if (version_ && app_.get_subcommands().empty()) {
            printVersionReport(output_);
            return 0;
        }
        if (help_->parsed()) {
            return printHelp();
        }
        Command* chosen = nullptr;
        // require_subcommand(0, 1) lets at most one subcommand be parsed, so at most one pointer
        // is set.
        for (const auto& [sub, command] : subcommands_) {
            if (sub->parsed()) {
                chosen = command;
            }
        }
        if (chosen == nullptr) {
            throw Error(ErrorCode::Usage,
                        fmt::format("no command given: one of {} (see vexactl --help)",
                                    fmt::join(commandNames(), ", ")));
        }

        // The emulated bus must replace the system's stack before the library first
        // touches USB; it outlives every device below.
        std::optional<EmulatedDevices> emulated;
        // Only commands that use devices get an emulated bus; catalogue and other device-free
        // commands ignore --emulate.
        if (!emulate_.empty() && chosen->usesDevices()) {
            emulated.emplace(emulate_);
        }
        const DeviceDirectory directory(simulated_, !emulate_.empty());
        CommandContext context{output_, directory, stop_, terminalOf(output_.out())};
        // A running daemon owns the devices: go through it unless told not to. Emulated
        // devices live in this process and never clash with it.
        if (chosen->usesDevices() && !direct_ && emulate_.empty()) {
            if (const auto endpoint = readDaemonEndpoint()) {
                const DaemonClient daemon(*endpoint);
                return chosen->runThroughDaemon(context, daemon);
            }
        }
        return chosen->run(context);
    }

    int printHelp() {
        if (helpTopic_.empty()) {
            output_.out() << app_.help();
            return 0;
        }
        for (const auto& [sub, command] : subcommands_) {
            if (sub->get_name() == helpTopic_) {
                output_.out() << sub->help("vexactl");
                return 0;
            }
        }
        const auto names = commandNames();
        throw Error(ErrorCode::UnknownCommand,
                    fmt::format("no command \"{}\"{}; the commands are {}", helpTopic_,
                                didYouMean(nearestKeys(helpTopic_, names, 1)),
                                fmt::join(names, ", ")),
                    {{"command", helpTopic_}});
    }

    // Declared first so it is destroyed last: subcommands_ and help_ point into it.
    CLI::App app_{"", "vexactl"};
    Output output_;
    const std::atomic<bool>& stop_;
    // Owns the commands; subcommands_ holds raw pointers to them.
    std::vector<std::unique_ptr<Command>> commands_;
    std::vector<std::pair<CLI::App*, Command*>> subcommands_;
    CLI::App* help_ = nullptr;
    std::string helpTopic_;
    bool json_ = false;
    bool simulated_ = false;
    bool direct_ = false;
    bool version_ = false;
    int verbosity_ = 0;
    std::vector<std::string> emulate_;
};

} // namespace

int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::atomic<bool>& stop) {
    // Output must know about JSON before parsing, since a parse error is printed through it; so
    // --json is found by hasFlag() rather than taken from the parsed json_.
    CommandLine line(out, err, stop, hasFlag(argc, argv, "--json"));
    return line.run(argc, argv);
}

} // namespace vexactl
