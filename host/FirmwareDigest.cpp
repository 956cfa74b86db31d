/*
 * Computes a firmware upload's digest as SHA-256 hex and checks whether a quoted digest names that
 * upload.
 */
#include <VexaHost/FirmwareDigest.h>
#include <VexaHost/FirmwareMetainfo.h>

#include <algorithm>
#include <cctype>

namespace vexa::host {

std::string firmwareDigest(std::span<const uint8_t> upload) {
    return sha256Hex(upload);
}

bool quotesFirmware(std::string_view quoted, std::span<const uint8_t> upload) {
    const std::string digest = firmwareDigest(upload);
    return quoted.size() == digest.size() &&
           std::equal(quoted.begin(), quoted.end(), digest.begin(), [](char a, char b) {
               // Each quoted character is lowercased before comparing, so an uppercase quote
               // matches a lowercase digest.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

} // namespace vexa::host
