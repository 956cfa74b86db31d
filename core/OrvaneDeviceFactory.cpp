/*
 * Maps a device's vendor/product pair to the device class that serves it. Each table entry pairs a
 * function that returns a model set with a builder that constructs the model class from the
 * identifier, that set and the backend. makeDevice walks the table and builds from the first entry
 * whose set accepts the pair.
 */
#include <VexaAPI/OrvaneDeviceFactory.h>

#include <VexaAPI/VexaBeta2Device.h>
#include <VexaAPI/VexaBetaDevice.h>
#include <VexaAPI/VexaDelta2Device.h>
#include <VexaAPI/VexaDeltaDevice.h>
#include <VexaAPI/VexaEpsilon2Device.h>
#include <VexaAPI/VexaEpsilonDevice.h>
#include <VexaAPI/VexaGammaDevice.h>
#include <VexaAPI/VexaModelConfigurations.h>
#include <VexaAPI/VexaZetaDevice.h>

namespace ORV {

namespace {

template <typename Model>
std::unique_ptr<OrvaneDevice> build(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                                    std::unique_ptr<IOrvaneDeviceBackend>&& backend) {
    return std::make_unique<Model>(id, conf, std::move(backend));
}

template <VexaModelSlot slot> const OrvaneDeviceConf& setOf() {
    return vexaModelSet(slot);
}

} // namespace

// The first-generation VexaAlpha speaks what VexaBeta speaks and is served by its class.
const std::array<OrvaneDeviceFactory::SupportedDevice, 9> OrvaneDeviceFactory::mSupportedDevices{{
    {&setOf<VexaModelSlot::VexaZeta>, &build<VexaZetaDevice>},
    {&setOf<VexaModelSlot::VexaDelta2>, &build<VexaDelta2Device>},
    {&setOf<VexaModelSlot::VexaEpsilon2>, &build<VexaEpsilon2Device>},
    {&setOf<VexaModelSlot::VexaBeta2>, &build<VexaBeta2Device>},
    {&setOf<VexaModelSlot::VexaAlpha>, &build<VexaBetaDevice>},
    {&setOf<VexaModelSlot::VexaBeta>, &build<VexaBetaDevice>},
    {&setOf<VexaModelSlot::VexaDelta>, &build<VexaDeltaDevice>},
    {&setOf<VexaModelSlot::VexaEpsilon>, &build<VexaEpsilonDevice>},
    {&setOf<VexaModelSlot::VexaGamma>, &build<VexaGammaDevice>},
}};

// Order matters: the first accepting set wins, so a pair present in two sets is built as the
// earlier model. For an unmatched pair this returns nullptr, and the caller's backend is not moved
// from.
std::unique_ptr<OrvaneDevice>
OrvaneDeviceFactory::makeDevice(const OrvaneDeviceID& id,
                                std::unique_ptr<IOrvaneDeviceBackend>&& backend) {
    for (const SupportedDevice& entry : mSupportedDevices) {
        const OrvaneDeviceConf& conf = entry.conf();
        if (conf.isVIDPIDCompatible(id.vid, id.pid)) {
            // The device is given the matching model's whole set, not only the pair that matched.
            return entry.make(id, conf, std::move(backend));
        }
    }
    return nullptr;
}

} // namespace ORV
