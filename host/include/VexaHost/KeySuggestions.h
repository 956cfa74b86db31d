#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

// The keys of `keys` nearest to a mistyped `wanted` (edit distance, then order), at most
// `limit` of them, and none that are too far off to be what was meant.
std::vector<std::string> nearestKeys(std::string_view wanted, const std::vector<std::string>& keys,
                                     std::size_t limit = 3);

// " (did you mean /a or /b?)", or empty without suggestions.
std::string didYouMean(const std::vector<std::string>& suggestions);

} // namespace vexa::host
