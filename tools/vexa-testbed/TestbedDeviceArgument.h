#pragma once

#include <VexaAPI/EmulatedVexaDevices.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ORV::Emulation {

// One --device argument of vexa-testbed:
//   MODEL[@MAJOR.MINOR][,KEY=VALUE]...
// with the keys listed in kTestbedDeviceKeys (the tool's --help shows them).
struct TestbedDeviceArgument {
    std::string model;
    std::optional<OrvaneDeviceVersionPair> version;
    std::optional<std::string> serial;
    std::optional<uint32_t> location;
    std::optional<OrvaneDeviceVersionTriple> firmware;
    EmulatedDeviceMode mode = EmulatedDeviceMode::Application;
    // Set when any DFU key was given; holds the defaults for the others.
    std::optional<EmulatedDfuBehaviour> dfu;
    // The audio interfaces bound to the kernel's audio driver; unset: the tool's default.
    std::optional<bool> audioDriver;
    // The device node may not be opened: for good, or for this long after each arrival.
    bool inaccessible = false;
    std::chrono::milliseconds inaccessibleFor{0};
    // The audio driver runs a stream at this rate from the start.
    std::optional<uint32_t> streamRate;
};

// The keys and what they take, one per line, for the tool's help.
extern const char* const kTestbedDeviceKeys;

// Nothing, with the reason in `error`, when the text does not follow the form.
std::optional<TestbedDeviceArgument> parseTestbedDeviceArgument(std::string_view text,
                                                                std::string& error);

} // namespace ORV::Emulation
