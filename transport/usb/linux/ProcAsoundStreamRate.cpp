/*
 * Reads the sample rate of a running stream on a sound card from the text files the kernel audio
 * driver publishes under /proc/asound. Directory entries are listed in numeric order, files are
 * read with a size cap and split into lines, and two parsers pick the rate either from an open
 * substream's hw_params or from a USB stream file's running direction. ReadRunningStreamRate tries
 * every PCM substream first and falls back to the stream files.
 */
#include "transport/usb/linux/ProcAsoundStreamRate.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace Pellix {

namespace {

namespace fs = std::filesystem;

// Files below /proc are small; anything beyond this is not one of the driver's files.
constexpr std::streamsize kMaxProcFile = 64 * 1024;

// Returns nothing only when the file cannot be opened; an empty file gives an empty string, and a
// file longer than 64 KiB is cut short.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Allocates the whole cap, then shrinks it to the bytes actually read.
    std::string text(static_cast<size_t>(kMaxProcFile), '\0');
    in.read(text.data(), kMaxProcFile);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Strips spaces and tabs at both ends, and a carriage return only at the end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The leading decimal number of `s`; nothing when it does not start with a digit or the
// number is no plausible rate (0, or beyond 32 bits).
std::optional<uint32_t> LeadingRate(std::string_view s) {
    uint32_t value = 0;
    // from_chars stops at the first non-digit, so "48000 (48000/1)" gives 48000; a value beyond 32
    // bits gives an error.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end == s.data() || value == 0) {
        return std::nullopt;
    }
    return value;
}

// visit returns false to stop early. A final line without a newline is still visited, and a
// trailing newline yields no empty last line, because the text is empty once it is consumed.
template <class Visit> void ForEachLine(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (!visit(text.substr(0, end))) {
            return;
        }
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

// Entries of `dir` whose names start with `prefix` and continue with a number, optionally
// followed by one of `suffixes` ("pcm0p"), in the order of their numbers, playback first.
std::vector<fs::path> NumberedEntries(const fs::path& dir, std::string_view prefix,
                                      std::string_view suffixes) {
    struct Entry {
        unsigned number;
        char suffix;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    // A missing or unreadable directory ends the loop and gives an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        std::string_view rest(name);
        rest.remove_prefix(prefix.size());
        unsigned number = 0;
        const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        if (error != std::errc() || stop == rest.data()) {
            continue;
        }
        rest.remove_prefix(static_cast<size_t>(stop - rest.data()));
        char suffix = 0;
        if (!suffixes.empty()) {
            // With suffixes, exactly one listed character must follow the number: "pcm0p" is kept,
            // while "pcm0" and "pcm0px" are not. Without suffixes, nothing may follow: "sub0" is
            // kept and "sub0x" is not.
            if (rest.size() != 1 || suffixes.find(rest.front()) == std::string_view::npos) {
                continue;
            }
            suffix = rest.front();
        } else if (!rest.empty()) {
            continue;
        }
        entries.push_back({number, suffix, it->path()});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // 'p' (playback) before 'c' (capture), then by number.
        return a.number != b.number ? a.number < b.number : a.suffix > b.suffix;
    });
    std::vector<fs::path> paths;
    std::transform(entries.begin(), entries.end(), std::back_inserter(paths),
                   [](Entry& e) { return std::move(e.path); });
    return paths;
}

} // namespace

std::optional<uint32_t> RateFromHwParams(std::string_view text) {
    std::optional<uint32_t> rate;
    ForEachLine(text, [&](std::string_view line) {
        line = Trim(line);
        constexpr std::string_view kKey = "rate:";
        // The first "rate:" line decides the result; a value there that does not parse gives
        // nothing, and later lines are not searched.
        if (line.starts_with(kKey)) {
            rate = LeadingRate(Trim(line.substr(kKey.size())));
            return false;
        }
        return true;
    });
    return rate;
}

std::optional<uint32_t> RateFromStreamFile(std::string_view text) {
    std::optional<uint32_t> rate;
    bool running = false;
    ForEachLine(text, [&](std::string_view line) {
        const std::string_view trimmed = Trim(line);
        // Indentation is checked on the untrimmed line; an empty line resets nothing.
        if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
            running = false; // a new section ("Playback:", "Capture:") or the card's name
            return true;
        }
        constexpr std::string_view kStatus = "Status:";
        constexpr std::string_view kFrequency = "Momentary freq =";
        if (trimmed.starts_with(kStatus)) {
            running = Trim(trimmed.substr(kStatus.size())) == "Running";
        } else if (running && trimmed.starts_with(kFrequency)) {
            rate = LeadingRate(Trim(trimmed.substr(kFrequency.size())));
            // Stops once a rate is found; an unparseable frequency keeps looking in later
            // directions.
            return !rate;
        }
        return true;
    });
    return rate;
}

std::optional<uint32_t> ReadRunningStreamRate(const fs::path& procRoot, unsigned card) {
    // Card 1 under "/proc" gives "/proc/asound/card1", with substream files such as
    // "pcm0p/sub0/hw_params".
    const fs::path cardDir = procRoot / "asound" / ("card" + std::to_string(card));
    for (const auto& pcm : NumberedEntries(cardDir, "pcm", "pc")) {
        for (const auto& sub : NumberedEntries(pcm, "sub", "")) {
            if (auto text = ReadSmallFile(sub / "hw_params")) {
                if (auto rate = RateFromHwParams(*text)) {
                    return rate;
                }
            }
        }
    }
    // Consulted only when no substream's hw_params gave a rate.
    for (const auto& stream : NumberedEntries(cardDir, "stream", "")) {
        if (auto text = ReadSmallFile(stream)) {
            if (auto rate = RateFromStreamFile(*text)) {
                return rate;
            }
        }
    }
    return std::nullopt;
}

} // namespace Pellix
