#pragma once

#include <VexaAPI/BaseVexaDevice.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/SessionAPIImpl.h>

#include <deque>
#include <string>
#include <vector>

namespace ORV::Testing {

// Small catalogues in the second-generation shape: a polled read/write "/state" message
// (id 1, one unsigned byte "/value") and the unpolled "/version" message (id 0) with the
// firmware version in its first three bytes. A tag message names each catalogue so that a
// test can tell which one was bound.
class ModelTestCatalogues {
public:
    struct Options {
        uint8_t apiMajor = 1;
        bool withFwMinor = true;
        const char* fwMinorType = "u";
    };

    std::span<const PackedStructView> make(const std::string& tag, Options options) {
        using F = PackedStructView::Field;
        const std::string& key = tags_.emplace_back("/" + tag);
        std::vector<F> versionFields{F{"/fw/major", 0, 1, "u", {}, {}, "", nullptr}};
        if (options.withFwMinor) {
            versionFields.push_back(F{"/fw/minor", 1, 1, options.fwMinorType, {}, {}, "", nullptr});
        }
        versionFields.push_back(F{"/fw/patch", 2, 1, "u", {}, {}, "", nullptr});
        auto& views = catalogues_.emplace_back(std::vector<PackedStructView>{
            PackedStructView{"/state",
                             1,
                             true,
                             true,
                             options.apiMajor,
                             4,
                             true,
                             {F{"/value", 0, 1, "u", {}, {}, "", nullptr}}},
            PackedStructView{"/version", 0, true, false, options.apiMajor, 8, false,
                             std::move(versionFields)},
            PackedStructView{key, 9, true, false, options.apiMajor, 1, false, {}},
        });
        return views;
    }
    std::span<const PackedStructView> make(const std::string& tag) { return make(tag, {}); }

    // A table with one catalogue per version, in the given order, tagged "vM.m".
    std::vector<BaseVexaDevice::KnownApi>
    table(std::initializer_list<OrvaneDeviceVersionPair> versions) {
        std::vector<BaseVexaDevice::KnownApi> out;
        for (const OrvaneDeviceVersionPair& v : versions) {
            out.emplace_back(v, make("v" + std::to_string(v.major) + "." + std::to_string(v.minor),
                                     {.apiMajor = static_cast<uint8_t>(v.major)}));
        }
        return out;
    }

private:
    std::deque<std::string> tags_;
    std::deque<std::vector<PackedStructView>> catalogues_;
};

// The tag of the catalogue a session was built from ("" when none).
inline std::string catalogueTag(const SessionAPI& session) {
    for (const auto& pair : session.impl().messages) {
        if (pair.view.key != "/state" && pair.view.key != "/version") {
            return std::string(pair.view.key.substr(1));
        }
    }
    return "";
}

} // namespace ORV::Testing
