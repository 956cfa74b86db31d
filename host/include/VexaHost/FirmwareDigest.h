#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa::host {

// What ties an install to the check a person saw: the check of an uploaded image answers its
// SHA-256, and the install of the image must quote it. Another image sent to the install (a
// second upload that is not the one checked) does not match and is refused.

// The SHA-256 of the uploaded bytes, 64 lower-case hexadecimal digits.
std::string firmwareDigest(std::span<const uint8_t> upload);
// Whether `quoted` is the digest of `upload` (hexadecimal, letter case aside).
bool quotesFirmware(std::string_view quoted, std::span<const uint8_t> upload);

} // namespace vexa::host
