/*
 * Converts device version pairs and triples to dotted text, reads "MAJOR.MINOR" text back into a
 * pair, and orders triples by major, then minor, then patch. Reading needs digits alone on each
 * side of the first dot.
 */
#include <VexaHost/Version.h>

#include <fmt/format.h>

#include <charconv>
#include <tuple>

namespace vexa::host {

std::string versionText(const ORV::OrvaneDeviceVersionPair& version) {
    return fmt::format("{}.{}", version.major, version.minor);
}

std::optional<ORV::OrvaneDeviceVersionPair> parseVersionText(std::string_view text) {
    const auto dot = text.find('.');
    // No dot, or an empty side, gives nothing: "1", ".5" and "1." are all refused.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
        return std::nullopt;
    }
    ORV::OrvaneDeviceVersionPair version;
    const auto* end = text.data() + dot;
    auto result = std::from_chars(text.data(), end, version.major);
    if (result.ec != std::errc() || result.ptr != end) {
        return std::nullopt;
    }
    end = text.data() + text.size();
    result = std::from_chars(text.data() + dot + 1, end, version.minor);
    // A second dot stops the minor part early, so "1.2.3" fails the end check.
    if (result.ec != std::errc() || result.ptr != end) {
        return std::nullopt;
    }
    return version;
}

std::string versionText(const ORV::OrvaneDeviceVersionTriple& version) {
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

int compareVersions(const ORV::OrvaneDeviceVersionTriple& a,
                    const ORV::OrvaneDeviceVersionTriple& b) {
    const auto ta = std::tuple(a.major, a.minor, a.patch);
    const auto tb = std::tuple(b.major, b.minor, b.patch);
    // Lexicographic: 1.2.9 sorts below 1.3.0 because minor decides before patch is looked at.
    return ta < tb ? -1 : (tb < ta ? 1 : 0);
}

} // namespace vexa::host
