// vexa-testbed: owns a umockdev testbed with emulated devices of the family and runs a
// command under it, e.g.
//   vexa-testbed --device VexaDelta2@2.3 --device VexaZeta@1.20 -- vexactl list
//   vexa-testbed --device VexaDelta2 -- dfu-util -l
//   vexa-testbed --device VexaAlpha,mode=dfu,busy-polls=3 -- dfu-util -l
// Without a command it keeps the devices plugged in until interrupted.

#include "tools/vexa-testbed/TestbedDeviceArgument.h"

#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <sys/wait.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ORV::Emulation;

// Put first on the command line of the second run, so main can tell it was started by
// reexecWithPreloads and drop the flag again.
constexpr const char* kReexecFlag = "--with-testbed-preloads";

// Every process that touches the testbed needs umockdev's preload, and the node access
// preload in front of it (umockdev calls the C library directly, so the node access
// preload must see open() first): run ourselves again with both when they are missing.
[[noreturn]] void reexecWithPreloads(int argc, char** argv) {
    // readlink does not terminate the string; the zeroed buffer and the size - 1 limit leave a
    // final zero.
    std::array<char, 4096> self{};
    if (readlink("/proc/self/exe", self.data(), self.size() - 1) <= 0) {
        fmt::print(stderr, "vexa-testbed: cannot find its own executable\n");
        std::exit(127);
    }
    std::vector<char*> args;
    // The second run gets its own executable path, then the marker flag, then the original
    // arguments unchanged.
    args.push_back(self.data());
    args.push_back(const_cast<char*>(kReexecFlag));
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    const char* preload = std::getenv("LD_PRELOAD");
    // The order is the node access preload, then umockdev's preload, then whatever LD_PRELOAD
    // already held.
    const std::string preloads = std::string(UmockdevTestbed::nodeAccessPreloadPath()) +
                                 ":libumockdev-preload.so.0" +
                                 (preload && *preload ? std::string(":") + preload : "");
    setenv("LD_PRELOAD", preloads.c_str(), 1);
    // The preloads go first in the library list; a sanitizer build must not object.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // verify_asan_link_order=0 is appended after any ASAN options already set, and those are kept.
    const std::string asanOptions =
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    // execv returns only on failure, so the lines after it always report an error.
    execv(args[0], args.data());
    fmt::print(stderr, "vexa-testbed: cannot run itself again: {}\n", std::strerror(errno));
    std::exit(127);
}

// Tries bus 1 port 1, then bus 1 port 2, and so on up to bus 255 port 15, and reserves the first
// location not taken. With nothing taken it returns 0x01100000, and the next call returns
// 0x01200000.
uint32_t nextFreeLocation(std::set<uint32_t>& taken) {
    for (uint32_t bus = 1; bus < 0x100; ++bus) {
        for (uint32_t port = 1; port <= 0xF; ++port) {
            const uint32_t location = bus << 24 | port << 20;
            if (taken.insert(location).second) {
                return location;
            }
        }
    }
    throw std::runtime_error("no free location left");
}

// Prints one line per model: the name padded to 13 columns, its generation, its audio class and
// the API versions the emulation offers.
void listModels() {
    for (const auto& traits : vexaModelTraits()) {
        std::string versions;
        for (const auto& v : emulatedVersions(traits.name)) {
            versions += fmt::format("{}{}.{}", versions.empty() ? "" : " ", v.major, v.minor);
        }
        fmt::print("{:<13} {} generation, {}: {}\n", traits.name,
                   traits.generation == VexaGeneration::First ? "first" : "second",
                   traits.audioClass == AudioClass::Uac1 ? "UAC1" : "UAC2", versions);
    }
}

// Devices that received no image are skipped. Each file is named after the profile's serial
// number.
void saveDownloadedImages(const std::vector<std::shared_ptr<EmulatedVexaDevice>>& devices,
                          const std::string& directory) {
    for (const auto& device : devices) {
        const auto image = device->lastDownloadedImage();
        if (image.empty()) {
            continue;
        }
        const auto path = fmt::format("{}/{}.bin", directory, device->profile().serial);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        // A failed open or write is reported but does not change the tool's exit status.
        if (!out) {
            fmt::print(stderr, "vexa-testbed: cannot write {}\n", path);
        }
    }
}

// Polls the child every 100 ms and waits for a blocked signal in between. Any signal other than
// SIGCHLD is passed on to the child, so Ctrl-C reaches the command. Returns the child's exit code,
// or 128 plus the signal number, e.g. 130 after SIGINT.
int waitForChild(pid_t child, const sigset_t& signals) {
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        timespec tick{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig > 0 && sig != SIGCHLD) {
            kill(child, sig);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // The marker is looked for only as the first argument, where reexecWithPreloads puts it.
    bool reexecuted = argc > 1 && std::strcmp(argv[1], kReexecFlag) == 0;
    if (reexecuted) {
        --argc;
        ++argv; // argv[0] stays the program; the flag is dropped
        argv[0] = const_cast<char*>("vexa-testbed");
    }

    // Split off the command after "--".
    std::vector<std::string> command;
    // Everything after the first "--" is the command and is kept from CLI11, which parses only the
    // first ownArgc arguments.
    int ownArgc = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ownArgc = i;
            command.assign(argv + i + 1, argv + argc);
            break;
        }
    }

    CLI::App app{"Runs a command with emulated devices of the family on a umockdev testbed.",
                 "vexa-testbed"};
    std::vector<std::string> deviceArgs;
    bool noAudioDriver = false;
    bool verbose = false;
    bool list = false;
    app.add_option("--device", deviceArgs,
                   "MODEL[@MAJOR.MINOR][,KEY=VALUE]... (keys below); repeatable");
    app.add_flag("--no-audio-driver", noAudioDriver,
                 "leave the audio interfaces free instead of bound to the kernel's audio driver");
    std::string saveDownloads;
    app.add_option("--save-downloads", saveDownloads,
                   "after the command, write the last image each device received to "
                   "DIR/SERIAL.bin (what arrived, to compare with what was sent)")
        ->type_name("DIR");
    bool plainNodes = false;
    app.add_flag("--plain-nodes", plainNodes,
                 "device nodes are plain files that hold the descriptors, as programs read them "
                 "that open a node themselves and hand it to libusb (fwupd); libusb polls such "
                 "nodes busily");
    app.add_flag("-v,--verbose", verbose, "log every control transfer to stderr");
    app.add_flag("--list-models", list, "list the models and API versions that can be emulated");
    app.footer(std::string("Device keys:\n") + kTestbedDeviceKeys +
               "A device restarts into the other mode on DFU_DETACH and the family's restart "
               "requests, and comes back at the same port with a new device number.\n\n"
               "After \"--\": the command to run with the devices plugged in. Without one, "
               "the devices stay until the program is interrupted.");
    try {
        app.parse(ownArgc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (list) {
        listModels();
        return 0;
    }

    // Device texts are parsed before the preload check, so a bad argument is reported before any
    // re-exec.
    std::vector<TestbedDeviceArgument> arguments;
    for (const auto& arg : deviceArgs) {
        std::string error;
        auto argument = parseTestbedDeviceArgument(arg, error);
        if (!argument) {
            fmt::print(stderr, "vexa-testbed: --device {}: {}\n", arg, error);
            return 2;
        }
        arguments.push_back(*argument);
    }

    // If a preload is still missing after the re-exec, setting LD_PRELOAD did not help. Stopping
    // here keeps the tool from running itself again and again.
    if (!UmockdevTestbed::preloadActive() || !UmockdevTestbed::nodeAccessPreloadActive()) {
        if (reexecuted) {
            fmt::print(stderr,
                       "vexa-testbed: umockdev's preload or the node access preload "
                       "({}) is not active\n",
                       UmockdevTestbed::nodeAccessPreloadPath());
            return 127;
        }
        reexecWithPreloads(argc, argv);
    }

    // Signals are taken by sigtimedwait; block them before any thread exists.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&signals, s);
    }
    sigset_t previous;
    // previous keeps the starting mask, which the child restores before running the command.
    pthread_sigmask(SIG_BLOCK, &signals, &previous);

    // Explicit locations are reserved first, so a chosen location never equals one given later on
    // the command line.
    std::set<uint32_t> taken;
    for (const auto& argument : arguments) {
        if (argument.location) {
            taken.insert(*argument.location);
        }
    }
    std::vector<std::shared_ptr<EmulatedVexaDevice>> devices;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const uint32_t location = argument.location ? *argument.location : nextFreeLocation(taken);
        std::string error;
        // A failed profile is reported with the --device text that asked for it, and the tool
        // exits with status 2.
        auto profile = makeVexaProfile(argument.model, argument.version, location, &error);
        if (!profile) {
            fmt::print(stderr, "vexa-testbed: --device {}: {}\n", deviceArgs[i], error);
            return 2;
        }
        if (argument.serial) {
            profile->serial = *argument.serial;
        }
        if (argument.firmware) {
            profile->firmwareVersion = *argument.firmware;
        }
        // The parser's mode enum is translated to the device's own mode type.
        auto device = std::make_shared<EmulatedVexaDevice>(
            *profile,
            argument.mode == EmulatedDeviceMode::Dfu ? DeviceMode::Dfu : DeviceMode::Application);
        if (argument.dfu) {
            device->setDfuBehaviour(*argument.dfu);
        }
        devices.push_back(std::move(device));
    }

    try {
        UmockdevTestbed::Options options;
        // The tool-wide flags set the testbed's defaults; per-device audio driver and access
        // options are passed with each plug.
        options.kernelAudioDriver = !noAudioDriver;
        options.pollableNodes = !plainNodes;
        options.verbose = verbose;
        UmockdevTestbed testbed(options);
        for (size_t i = 0; i < devices.size(); ++i) {
            const auto& device = devices[i];
            const auto& argument = arguments[i];
            UmockdevTestbed::DeviceOptions deviceOptions;
            deviceOptions.audioDriver = argument.audioDriver;
            deviceOptions.inaccessible = argument.inaccessible;
            deviceOptions.inaccessibleFor = argument.inaccessibleFor;
            const auto plugged = testbed.plug(device, deviceOptions);
            // A failed setAudioStream means there was no sound card to run the stream on; the tool
            // then stops with status 2.
            if (argument.streamRate && !testbed.setAudioStream(*device, argument.streamRate)) {
                fmt::print(stderr, "vexa-testbed: --device {}: no sound card to run a stream on\n",
                           deviceArgs[i]);
                return 2;
            }
            const auto& p = device->profile();
            // The product ID printed is the DFU one when the device is in DFU mode.
            const bool dfu = device->mode() == DeviceMode::Dfu;
            const auto card = testbed.soundCard(*device);
            fmt::print(stderr,
                       "vexa-testbed: {} API {}.{} serial {} at {} ({:04x}:{:04x}, {}){}{}{}\n",
                       p.model, p.apiVersion.major, p.apiVersion.minor, p.serial, plugged.sysName,
                       p.vendorId, dfu ? p.dfuProductId : p.productId, plugged.devNode,
                       dfu ? " in DFU mode" : "",
                       card ? fmt::format(", sound card {}", *card) : std::string(),
                       argument.inaccessible ? ", node inaccessible" : "");
        }

        // Without a command, print the testbed root and sleep until a signal other than SIGCHLD
        // arrives. Returning then destroys the testbed.
        if (command.empty()) {
            fmt::print("UMOCKDEV_DIR={}\n", testbed.rootDir());
            std::fflush(stdout);
            for (;;) {
                const int sig = sigwaitinfo(&signals, nullptr);
                if (sig > 0 && sig != SIGCHLD) {
                    return 0;
                }
            }
        }

        const pid_t child = fork();
        if (child < 0) {
            fmt::print(stderr, "vexa-testbed: fork failed: {}\n", std::strerror(errno));
            return 127;
        }
        if (child == 0) {
            // The child restores the mask the tool started with, so the command receives signals
            // normally.
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            std::vector<char*> args;
            for (auto& a : command) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            // execvp searches PATH, and the command inherits the LD_PRELOAD that the re-exec set.
            execvp(args[0], args.data());
            fmt::print(stderr, "vexa-testbed: cannot run {}: {}\n", command[0],
                       std::strerror(errno));
            // _exit skips destructors and atexit handlers, so the child never tears down its copy
            // of the testbed.
            _exit(127);
        }
        const int status = waitForChild(child, signals);
        // Images are saved once the command has finished, while the testbed still exists.
        if (!saveDownloads.empty()) {
            saveDownloadedImages(devices, saveDownloads);
        }
        return status;
    } catch (const std::exception& e) {
        fmt::print(stderr, "vexa-testbed: {}\n", e.what());
        return 1;
    }
}
