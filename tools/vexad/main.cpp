#include "Daemon.h"
#include "DaemonOptions.h"

#include <VexaAPI/VexaAPI.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

int main(int argc, char** argv) {
    const auto parsed = vexad::parseCommandLine(argc, argv);
    if (!parsed.options) {
        (parsed.exitCode == 0 ? std::cout : std::cerr) << parsed.message;
        return parsed.exitCode;
    }
    const auto& options = *parsed.options;
    spdlog::set_default_logger(spdlog::stderr_color_mt("vexad"));
    spdlog::set_level(options.verbosity > 0 ? spdlog::level::debug : spdlog::level::info);
    if (options.verbosity > 1) {
        vexaapi_setVerbosityLevel(2);
    }
    // What the library prints on standard output (simulated traffic at -vv) joins the log.
    std::cout.rdbuf(std::cerr.rdbuf());
    // A client that goes away mid-answer is a failed write, not the end of the daemon.
    signal(SIGPIPE, SIG_IGN);

    // SIGINT and SIGTERM are taken by one thread that stops the daemon; every other thread
    // (created below) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    vexad::Daemon daemon(options);
    std::string error;
    if (!daemon.start(error)) {
        spdlog::error("{}", error);
        return 1;
    }
    spdlog::info("serving {} device(s) at http://{}:{}/", daemon.devices().devices().size(),
                 options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                             : options.host,
                 daemon.port());

    std::thread server([&daemon] { daemon.serve(); });
    int received = 0;
    sigwait(&stopSignals, &received);
    spdlog::info("stopping ({})", received == SIGTERM ? "SIGTERM" : "SIGINT");
    daemon.stop();
    server.join();
    return 0;
}
