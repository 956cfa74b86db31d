#include "firmware/FirmwareTargetMatch.h"

#include <VexaAPI/OrvaneDeviceFWHolder.h>
#include <VexaAPI/VexaModelConfigurations.h>

namespace ORV {

namespace {

// The family model whose sets hold (vid, pid), in application or DFU mode.
std::optional<VexaModelSlot> modelOf(uint16_t vid, uint16_t pid) {
    for (std::size_t slot = 1; slot <= kVexaModelSlotCount; ++slot) {
        const auto model = static_cast<VexaModelSlot>(slot);
        if (vexaModelSet(model).isVIDPIDCompatible(vid, pid)) {
            return model;
        }
    }
    return std::nullopt;
}

bool sameSerial(const OrvaneDeviceID& a, const OrvaneDeviceID& b) {
    return a.serialNumber.size() == b.serialNumber.size() && isSerialNumberEqual(a, b);
}

// The one index `accepts` holds for, if exactly one.
template <typename Predicate>
std::optional<std::size_t> onlyOne(const std::vector<OrvaneDeviceID>& listed, Predicate accepts) {
    std::optional<std::size_t> found;
    for (std::size_t index = 0; index < listed.size(); ++index) {
        if (!accepts(listed[index])) {
            continue;
        }
        if (found) {
            return std::nullopt;
        }
        found = index;
    }
    return found;
}

} // namespace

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
    if (candidates == 1) {
        return onlyCandidate;
    }
    return std::nullopt;
}

std::optional<std::size_t> findRestartedDevice(const std::vector<OrvaneDeviceID>& inDfuMode,
                                               const OrvaneDeviceID& wanted,
                                               const OrvaneDeviceConf& conf) {
    const auto model = modelOf(wanted.vid, wanted.pid);
    // The DFU-mode identity wanted's model restarts into; none outside the family, where
    // only the full serial number can tell which device came back.
    const auto isCounterpart = [&](const OrvaneDeviceID& id) {
        return model && vexaDfuModeSet(*model).isVIDPIDCompatible(id.vid, id.pid);
    };

    if (!wanted.serialNumber.empty()) {
        if (const auto exact = onlyOne(inDfuMode, [&](const OrvaneDeviceID& id) {
                return !id.serialNumber.empty() && sameSerial(id, wanted) &&
                       conf.isVIDPIDCompatible(id.vid, id.pid);
            })) {
            return exact;
        }
        // Several devices with this very serial are as ambiguous as none.
        const auto prefix = onlyOne(inDfuMode, [&](const OrvaneDeviceID& id) {
            return !id.serialNumber.empty() && isCounterpart(id) && isSerialNumberEqual(id, wanted);
        });
        if (prefix) {
            return prefix;
        }
    }
    // An empty serial matches everything: it stands for the restarted device only when no
    // other DFU-mode device of the family could be taken for it.
    if (inDfuMode.size() == 1 && isCounterpart(inDfuMode.front()) &&
        (wanted.serialNumber.empty() || inDfuMode.front().serialNumber.empty())) {
        return 0;
    }
    return std::nullopt;
}

bool isImageForDfuModeDevice(std::span<const uint8_t> image, const OrvaneDeviceID& wanted,
                             const OrvaneDeviceID& target, const OrvaneDeviceConf& conf) {
    const auto model = modelOf(wanted.vid, wanted.pid);
    const bool targetFits = model
                                ? vexaDfuModeSet(*model).isVIDPIDCompatible(target.vid, target.pid)
                                : conf.isVIDPIDCompatible(target.vid, target.pid);
    if (!targetFits) {
        return false;
    }
    const auto header = extractQDImgHeader(image);
    if (!header) {
        return true; // a bare image (its DFU suffix removed) names no product
    }
    const uint16_t pid = static_cast<uint16_t>((*header)[32] | ((*header)[33] << 8));
    const uint16_t vid = static_cast<uint16_t>((*header)[34] | ((*header)[35] << 8));
    return model ? vexaModelSet(*model).isVIDPIDCompatible(vid, pid)
                 : conf.isVIDPIDCompatible(vid, pid);
}

} // namespace ORV
