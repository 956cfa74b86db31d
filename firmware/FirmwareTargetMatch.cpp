/*
 * Picks the listed index for a firmware download: a full-length match returns at once, otherwise
 * only a single prefix-only match is returned.
 */
#include "firmware/FirmwareTargetMatch.h"

namespace ORV {

std::optional<std::size_t> findFirmwareTarget(const std::vector<OrvaneDeviceID>& listed,
                                              const OrvaneDeviceID& wanted, bool compareVidPid) {
    std::optional<std::size_t> onlyCandidate;
    std::size_t candidates = 0;
    for (std::size_t index = 0; index < listed.size(); ++index) {
        const OrvaneDeviceID& id = listed[index];
        const bool matches = compareVidPid ? id == wanted : isSerialNumberEqual(id, wanted);
        if (!matches) {
            continue;
        }
        // Equal under the prefix rule and of the same length: the same serial number.
        if (id.serialNumber.size() == wanted.serialNumber.size()) {
            return index;
        }
        ++candidates;
        onlyCandidate = index;
    }
    // Two prefix matches, such as "ab1234" and "ab1299" for "AB12", leave candidates at 2, so
    // nothing is chosen.
    if (candidates == 1) {
        return onlyCandidate;
    }
    return std::nullopt;
}

} // namespace ORV
