#pragma once

#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ORV::Emulation {

// One --device argument of vexa-testbed:
//   MODEL[@MAJOR.MINOR][,serial=TEXT][,location=0xBBPPPPPP][,fw=X.Y.Z]
struct TestbedDeviceArgument {
    std::string model;
    std::optional<OrvaneDeviceVersionPair> version;
    std::optional<std::string> serial;
    std::optional<uint32_t> location;
    std::optional<OrvaneDeviceVersionTriple> firmware;
};

// Nothing, with the reason in `error`, when the text does not follow the form.
std::optional<TestbedDeviceArgument> parseTestbedDeviceArgument(std::string_view text,
                                                                std::string& error);

} // namespace ORV::Emulation
