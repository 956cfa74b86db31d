/*
 * Builds the list of catalogues the tests walk and provides small linear lookups over them.
 * modelTables() pairs each model name with its known_apis array. allCatalogues() flattens those
 * entries into CatalogueRef values and adds VexaGamma by hand. message(), field() and parameter()
 * find entries by key and return null when nothing matches, while number() and limits() print
 * limits as text.
 */
#pragma once

// Helpers for the catalogue tests: every catalogue reachable through the public headers,
// lookups by key, and a printable form of limits that reads like the layout tables.

#include <VexaAPI/VexaAPI.h>

#include <cstdint>
#include <iomanip>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace catalogue_test {

using ORV::KnownApi;
using ORV::PackedStructView;

// Views the model's known_apis array without copying it.
struct ModelTable {
    std::string_view model;
    std::span<const KnownApi> apis;
};

// Every model with a known_apis table; together they hold every versioned catalogue.
inline std::vector<ModelTable> modelTables() {
    std::vector<ModelTable> tables{
        {"VexaDelta2", ORV::VexaDelta2::known_apis},
        {"VexaEpsilon2", ORV::VexaEpsilon2::known_apis},
        {"VexaAlpha", ORV::VexaAlpha::known_apis},
        {"VexaBeta", ORV::VexaBeta::known_apis},
        {"VexaDelta", ORV::VexaDelta::known_apis},
        {"VexaEpsilon", ORV::VexaEpsilon::known_apis},
        {"VexaBeta2", ORV::VexaBeta2::known_apis},
        {"VexaZeta", ORV::VexaZeta::known_apis},
    };
    return tables;
}

struct CatalogueRef {
    std::string model;
    ORV::OrvaneDeviceVersionPair version;
    std::span<const PackedStructView> api;

    // Gives e.g. "VexaZeta 1.15", the same form the table test builds from the model and
    // versionName; its coverage check depends on the two matching.
    std::string name() const {
        return model + " " + std::to_string(version.major) + "." + std::to_string(version.minor);
    }
};

inline std::vector<CatalogueRef> allCatalogues() {
    std::vector<CatalogueRef> out;
    for (const ModelTable& table : modelTables()) {
        for (const KnownApi& entry : table.apis) {
            out.push_back({std::string(table.model), entry.first, entry.second});
        }
    }
    // Added by hand because none of the model tables above holds it; version 0.0 matches the
    // VexaGamma entry of the layout tables.
    out.push_back({"VexaGamma", {0, 0}, ORV::VexaGamma::APIv0::Minor0::api});
    return out;
}

// Returns the first entry with exactly this major and minor, or an empty span.
inline std::span<const PackedStructView> find(std::span<const KnownApi> apis, uint16_t major,
                                              uint16_t minor) {
    for (const KnownApi& entry : apis) {
        if (entry.first.major == major && entry.first.minor == minor) {
            return entry.second;
        }
    }
    return {};
}

inline const PackedStructView* message(std::span<const PackedStructView> api,
                                       std::string_view key) {
    for (const PackedStructView& m : api) {
        if (m.key == key) {
            return &m;
        }
    }
    return nullptr;
}

inline const PackedStructView::Field* field(const PackedStructView& m, std::string_view key) {
    for (const PackedStructView::Field& f : m.fields) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

// Looks up a parameter by its full key, message key followed by field key.
inline const PackedStructView::Field* parameter(std::span<const PackedStructView> api,
                                                std::string_view fullKey) {
    // Requires a '/' right after the message key, so /level matches /level/x but not /levelx/y.
    // The remainder, starting with that slash, is the field key.
    for (const PackedStructView& m : api) {
        if (fullKey.starts_with(m.key) && fullKey.size() > m.key.size() &&
            fullKey[m.key.size()] == '/') {
            return field(m, fullKey.substr(m.key.size()));
        }
    }
    return nullptr;
}

inline std::string number(const ORV::ParamValue& v) {
    std::ostringstream out;
    if (const auto* i = std::get_if<int32_t>(&v)) {
        out << *i;
    } else if (const auto* u = std::get_if<uint32_t>(&v)) {
        out << *u;
    } else if (const auto* f = std::get_if<float>(&v)) {
        // Nine significant digits are enough to print any float so that it reads back as the same
        // value.
        out << std::setprecision(9) << *f << 'f';
    } else {
        // Any other alternative prints "?".
        out << "?";
    }
    return out.str();
}

// "MIN..MAX/STEP" with an f after float values, "" without limits.
inline std::string limits(const PackedStructView::Field& f) {
    if (!f.limits) {
        return "";
    }
    return number(f.limits->min) + ".." + number(f.limits->max) + "/" + number(f.limits->step);
}

} // namespace catalogue_test
