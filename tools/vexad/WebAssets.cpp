#include "WebAssets.h"

namespace vexad {

// Finds the embedded web file for a request path by a linear search, serving "/" as "/index.html".
const WebAsset* findWebAsset(std::string_view path) {
    if (path == "/") {
        path = "/index.html";
    }
    for (const auto& asset : webAssets()) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

} // namespace vexad
