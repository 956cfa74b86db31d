#pragma once

#include <cmath>
#include <cstdint>

namespace ORV {

// Float to integer by truncation toward zero, clamped to the target's range; NaN gives 0.
inline int32_t saturateToInt32(float x) {
    if (std::isnan(x))
        return 0;
    if (x >= 2147483648.0f)
        return INT32_MAX;
    if (x < -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(x);
}

// As above for unsigned: negative values and NaN give 0.
inline uint32_t saturateToUint32(float x) {
    if (std::isnan(x) || x <= 0.0f)
        return 0;
    if (x >= 4294967296.0f)
        return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

} // namespace ORV
