#include <VexaAPI/OrvaneDeviceConf.h>

#include <algorithm>

namespace ORV {

OrvaneDeviceConf::OrvaneDeviceConf(std::initializer_list<Pair> list) : pairs(list) {}

OrvaneDeviceConf::OrvaneDeviceConf(std::initializer_list<OrvaneDeviceConf> confs) {
    for (const auto& conf : confs) {
        pairs.insert(pairs.end(), conf.pairs.begin(), conf.pairs.end());
    }
}

bool OrvaneDeviceConf::isVIDPIDCompatible(uint16_t vid, uint16_t pid) const {
    return std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) {
        return p.first == vid && (p.second == pid || p.second == kAnyProduct);
    });
}

void OrvaneDeviceConf::sanitize() {
    // Kept for hosts that call it; order and duplicates are meaningful, so nothing changes.
}

} // namespace ORV
