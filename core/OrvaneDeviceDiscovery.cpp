// The discovery side of OrvaneDevice: backend choice, device listing, device building and
// the hot-plug detector.
#include <VexaAPI/OrvaneDevice.h>

#include <VexaAPI/DummyDeviceCatalogue.h>
#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDeviceDummyBackend.h>
#include <VexaAPI/OrvaneDeviceFactory.h>
#include <VexaAPI/OrvaneDeviceIOKitExplorer.h>
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>

#include <spdlog/spdlog.h>

namespace ORV {

// Each call returns a new backend, and enumerate relies on that to give every device a backend of
// its own.
std::unique_ptr<IOrvaneDeviceBackend> OrvaneDevice::findBackend() {
    return std::make_unique<OrvaneDevicePellixMacBackend>();
}

// Registry devices come first, then the dummy devices, each in the order its source lists them;
// OrvaneDeviceManager::refresh lists in the same order.
std::list<OrvaneDeviceID> OrvaneDevice::detect(const OrvaneDeviceConf& conf) {
    std::list<OrvaneDeviceID> ids;
    for (auto& id : OrvaneDeviceIOKitExplorer::listDevices(conf)) {
        ids.push_back(std::move(id));
    }
    for (auto& id : detectDummyDevice(conf)) {
        ids.push_back(std::move(id));
    }
    return ids;
}

// A USBBackendException from creating or listing the native backend skips only the native devices,
// and simulated devices are still added. Identifiers for which the factory has no model are
// dropped.
std::list<std::shared_ptr<OrvaneDevice>> OrvaneDevice::enumerate(const OrvaneDeviceConf& conf) {
    std::list<std::shared_ptr<OrvaneDevice>> devices;
    std::unique_ptr<IOrvaneDeviceBackend> lister;
    try {
        lister = findBackend();
        for (const OrvaneDeviceID& id : lister->enumerate(conf)) {
            // Each device owns a backend of its own; the lister is never handed out.
            if (auto device = OrvaneDeviceFactory::makeDevice(id, findBackend())) {
                devices.push_back(std::shared_ptr<OrvaneDevice>(std::move(device)));
            }
        }
    } catch (const Exceptions::USBBackendException& e) {
        spdlog::warn("OrvaneDevice::enumerate: Native backend init failed: {}", e.what());
    }

    OrvaneDeviceDummyBackend simulated;
    for (const OrvaneDeviceID& id : simulated.detect(conf)) {
        devices.push_back(OrvaneDeviceDummyBackend::makeDevice(id, conf));
    }
    lister.reset();
    return devices;
}

// The registry detector's constructor waits for its first listing, so the devices already attached
// are reported through the callback before this returns.
std::unique_ptr<OrvaneDeviceDetectorThread>
OrvaneDevice::attachDetachDetectionThread(OrvaneDeviceDetectorThread::Callback callback,
                                          const OrvaneDeviceConf& conf) {
    return std::make_unique<OrvaneDeviceDetectorThread>(std::move(callback), conf);
}

} // namespace ORV
