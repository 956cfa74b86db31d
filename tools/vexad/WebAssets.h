#pragma once

#include <span>
#include <string_view>

namespace vexad {

// A file of the web interface, built into the daemon (tools/vexad/web/, embedded at build
// time by EmbedWebFiles.py). The daemon serves these and nothing else.
struct WebAsset {
    std::string_view path; // "/index.html", "/js/app.js"
    std::string_view contentType;
    std::string_view body;
};

std::span<const WebAsset> webAssets();
// The file served at `path` ("/" is "/index.html"); null when there is none.
const WebAsset* findWebAsset(std::string_view path);

} // namespace vexad
