#include "CommandLine.h"
#include "FdOutputBuffer.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) {
    stopRequested.store(true);
}

} // namespace

int main(int argc, char** argv) {
    // The library logs through spdlog's default logger; keep its lines off standard output,
    // which carries the tool's results (and JSON).
    spdlog::set_default_logger(spdlog::stderr_color_mt("vexactl"));

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed pipe (vexactl meters | head) is a write error the tool reports and exits 1
    // on, not a silent death by signal.
    signal(SIGPIPE, SIG_IGN);

    // Results go through a buffer that keeps the reason of a failed write. What the library
    // itself prints on std::cout (the simulated devices' traffic at -v) joins the log lines
    // on standard error, so that standard output carries results alone.
    vexactl::FdOutputBuffer buffer(STDOUT_FILENO);
    std::ostream out(&buffer);
    std::cout.rdbuf(std::cerr.rdbuf());
    return vexactl::runCommandLine(argc, argv, out, std::cerr, stopRequested);
}
