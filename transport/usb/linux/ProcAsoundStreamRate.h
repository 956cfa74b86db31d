#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace Pellix {

// The rate of a stream that runs on sound card `card`, as the kernel's audio driver
// publishes it below `procRoot` ("/proc" on a running system): the "rate:" line of the
// hw_params file of an open PCM substream (asound/cardN/pcmDp|c/subS/hw_params), else the
// "Momentary freq" of a running direction of the card's USB stream files
// (asound/cardN/streamS). Nothing when no stream runs: the rate is then unknown.
std::optional<uint32_t> ReadRunningStreamRate(const std::filesystem::path& procRoot, unsigned card);

// The rate in a hw_params file: "rate: 48000 (48000/1)" gives 48000; a substream that is
// "closed" or has "no setup" gives nothing.
std::optional<uint32_t> RateFromHwParams(std::string_view text);
// The momentary frequency of the first running direction of a USB stream file
// ("Status: Running" followed by "Momentary freq = 48000 Hz (0x6.0000)"); nothing when
// every direction is stopped.
std::optional<uint32_t> RateFromStreamFile(std::string_view text);

} // namespace Pellix
