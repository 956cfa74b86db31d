#pragma once

#include <VexaAPI/EmulatedVexaDevices.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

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
};

// The keys and what they take, one per line, for the tool's help.
extern const char* const kTestbedDeviceKeys;

// Nothing, with the reason in `error`, when the text does not follow the form.
std::optional<TestbedDeviceArgument> parseTestbedDeviceArgument(std::string_view text,
                                                                std::string& error);

} // namespace ORV::Emulation
