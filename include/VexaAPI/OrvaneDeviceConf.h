#pragma once

#include <VexaAPI/Export.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace ORV {

// An ordered set of accepted (vendor ID, product ID) pairs; product ID 0xFFFF accepts every
// product of its vendor. Order and duplicates are kept exactly as built.
class VEXAAPI_EXPORT OrvaneDeviceConf {
public:
    using Pair = std::pair<uint16_t, uint16_t>;

    static constexpr uint16_t kAnyProduct = 0xFFFF;

    OrvaneDeviceConf() = default;
    OrvaneDeviceConf(std::initializer_list<Pair> pairs);
    OrvaneDeviceConf(std::initializer_list<OrvaneDeviceConf> confs);

    bool isVIDPIDCompatible(uint16_t vid, uint16_t pid) const;
    void sanitize();

    std::vector<Pair> pairs;
};

} // namespace ORV
