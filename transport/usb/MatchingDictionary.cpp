/*
 * Keeps a matching dictionary's numeric keys in the order they were first set, with one entry per
 * key.
 */
#include "transport/usb/MatchingDictionary.h"

#include <algorithm>

namespace Pellix {

void MatchingDictionary::SetNumber(std::string key, int32_t value) {
    // A repeated key keeps its position and takes the new value.
    auto it = std::find_if(numbers_.begin(), numbers_.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it != numbers_.end()) {
        it->second = value;
    } else {
        numbers_.emplace_back(std::move(key), value);
    }
}

} // namespace Pellix
