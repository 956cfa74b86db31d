/*
 * Suggests known keys close to a mistyped one. It ranks keys by case-insensitive Levenshtein
 * distance, keeps those within a tolerance of about a third of the typed length, and formats the
 * survivors as a "did you mean" clause.
 */
#include <VexaHost/KeySuggestions.h>

#include <algorithm>
#include <cctype>
#include <numeric>

namespace vexa::host {

namespace {

// Levenshtein distance without regard to case.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // Uses a single DP row. diagonal holds the previous row's value at j-1 before it is
    // overwritten. For example, "Gian" and "gain" give 2.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

std::vector<std::string> nearestKeys(std::string_view wanted, const std::vector<std::string>& keys,
                                     std::size_t limit) {
    // A third of the typed text may be wrong (at least two characters), so that a typo
    // in a short word still finds it and a key from another model finds nothing.
    const std::size_t tolerance = std::max<std::size_t>(2, wanted.size() / 3);
    std::vector<std::pair<std::size_t, std::size_t>> ranked; // distance, index
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto distance = editDistance(wanted, keys[i]);
        if (distance <= tolerance) {
            ranked.emplace_back(distance, i);
        }
    }
    // A stable sort, so keys at the same distance keep their order in keys.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> result;
    for (const auto& [distance, index] : ranked) {
        // A limit of 0 returns nothing. Duplicate keys fill only one place.
        if (result.size() == limit) {
            break;
        }
        if (std::find(result.begin(), result.end(), keys[index]) == result.end()) {
            result.push_back(keys[index]);
        }
    }
    return result;
}

// For example, {a, b, c} gives " (did you mean a, b or c?)". No suggestions give an empty string,
// so the result can always be appended.
std::string didYouMean(const std::vector<std::string>& suggestions) {
    if (suggestions.empty()) {
        return {};
    }
    std::string text = " (did you mean ";
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
        if (i != 0) {
            text += i + 1 == suggestions.size() ? " or " : ", ";
        }
        text += suggestions[i];
    }
    return text + "?)";
}

} // namespace vexa::host
