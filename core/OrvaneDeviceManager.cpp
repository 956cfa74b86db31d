/*
 * Keeps a host's device list in step with what is attached. refresh lists the present identities
 * into storage reused across calls, reports devices no longer present as removed, and reports
 * present identities that match no remaining device as added. Any change closes the remaining
 * devices, rebuilds the list with OrvaneDevice::enumerate, and opens every device with the stored
 * flag; a failed open closes and clears all of them.
 */
#include <VexaAPI/OrvaneDeviceManager.h>

#include <VexaAPI/DummyDeviceCatalogue.h>

#include "core/RegistryDeviceIdentity.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <span>

namespace ORV {

OrvaneDeviceManager::OrvaneDeviceManager(const OrvaneDeviceConf& conf) : conf_(conf) {}

bool OrvaneDeviceManager::refresh(std::list<std::shared_ptr<OrvaneDevice>>& devices,
                                  std::vector<OrvaneDeviceID>& added,
                                  std::vector<OrvaneDeviceID>& removed) {
    added.clear();
    removed.clear();

    // What OrvaneDevice::detect lists (the registry, then the simulated devices), into
    // storage kept from the last refresh.
    size_t count = listRegistryDevices(conf_, present_, 0);
    for (OrvaneDeviceID& id : detectDummyDevice(conf_)) {
        if (count == present_.size()) {
            present_.emplace_back();
        }
        present_[count++] = std::move(id);
    }
    const auto present = std::span(present_).first(count);

    // Devices still present move to the front, compared by operator==, which matches serials by
    // their common prefix; std::partition does not keep their order.
    const auto gone = std::partition(
        devices.begin(), devices.end(), [&present](const std::shared_ptr<OrvaneDevice>& device) {
            const OrvaneDeviceID id = device->deviceId();
            return std::any_of(present.begin(), present.end(),
                               [&id](const OrvaneDeviceID& p) { return p == id; });
        });
    for (auto it = gone; it != devices.end(); ++it) {
        removed.push_back((*it)->deviceId());
    }
    devices.erase(gone, devices.end());

    // This reorders present_ in place, so identities with no open device end up from `fresh` to
    // the end.
    const auto fresh =
        std::partition(present.begin(), present.end(), [&devices](const OrvaneDeviceID& id) {
            return std::any_of(devices.begin(), devices.end(),
                               [&id](const std::shared_ptr<OrvaneDevice>& device) {
                                   return device->deviceId() == id;
                               });
        });
    added.insert(added.end(), fresh, present.end());

    // With no change, the devices are neither closed nor reopened.
    if (added.empty() && removed.empty()) {
        return true;
    }

    // Every device is replaced on any change, including the ones that did not change.
    for (const auto& device : devices) {
        device->close();
    }
    std::list<std::shared_ptr<OrvaneDevice>> rebuilt = OrvaneDevice::enumerate(conf_);
    devices.clear();
    devices.splice(devices.end(), rebuilt);

    for (const auto& device : devices) {
        try {
            device->open(openFlag_);
        } catch (const std::exception& e) {
            spdlog::error("Error when opening a device: {}", e.what());
            // On the first failure the list is left empty and false is returned, while added and
            // removed stay filled.
            for (const auto& other : devices) {
                other->close();
            }
            devices.clear();
            return false;
        }
    }
    return true;
}

} // namespace ORV
