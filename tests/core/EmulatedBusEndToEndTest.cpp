// The whole way from the bus to a parameter: one emulated device of every model (both
// first-generation audio classes among them) and one in DFU mode on the emulated bus,
// simulated devices beside them, a hot-plug detector watching, the manager following.
#include "core/DetectorEventLog.h"
#include "core/WritableParameter.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/VexaUsbDescriptors.h"

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <typeindex>
#include <typeinfo>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using ::testing::UnorderedElementsAreArray;
using DeviceList = std::list<std::shared_ptr<OrvaneDevice>>;

// A family device running its boot loader: the DFU-mode descriptors of its profile and no
// application requests.
class DfuModeDevice : public EmulatedUsbDevice {
public:
    // The profile is moved into profile_ first and the descriptors are built from profile_, not
    // from the moved-from argument; this works only because profile_ is declared before
    // descriptors_, so keep that member order.
    explicit DfuModeDevice(VexaDeviceProfile profile)
        : profile_(std::move(profile)),
          descriptors_(buildVexaDescriptors(profile_, DeviceMode::Dfu)) {}
    std::vector<uint8_t> deviceDescriptor() const override { return descriptors_.device; }
    std::vector<uint8_t> configurationDescriptor() const override {
        return descriptors_.configuration;
    }
    std::optional<std::u16string> stringDescriptor(uint8_t index, uint16_t) const override {
        return vexaString(profile_, DeviceMode::Dfu, index);
    }
    UsbSpeed speed() const override { return profile_.speed; }
    uint32_t locationId() const override { return profile_.locationId; }
    // Bits 5 and 6 of bmRequestType hold the USB request type, and 0 there means a standard
    // request. Standard requests get a default reply so that enumeration can finish. Class and
    // vendor requests stall, so the host finds no application protocol on this device.
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t>) override {
        const bool standard = (setup.bmRequestType & 0x60) == 0;
        return standard ? ControlReply{} : ControlReply{ControlOutcome::Stall, {}};
    }

private:
    VexaDeviceProfile profile_;
    VexaDescriptorSet descriptors_;
};

// Maps each model name to the class the factory should build for it, with VexaAlpha served by the
// VexaBeta class. The keys must match the traits names used to fill the devices map, because at()
// throws on any name missing here.
const std::map<std::string, std::type_index>& builtClass() {
    static const std::map<std::string, std::type_index> classes = {
        {"VexaZeta", typeid(VexaZetaDevice)},         {"VexaDelta2", typeid(VexaDelta2Device)},
        {"VexaEpsilon2", typeid(VexaEpsilon2Device)}, {"VexaBeta2", typeid(VexaBeta2Device)},
        {"VexaAlpha", typeid(VexaBetaDevice)},        {"VexaBeta", typeid(VexaBetaDevice)},
        {"VexaDelta", typeid(VexaDeltaDevice)},       {"VexaEpsilon", typeid(VexaEpsilonDevice)},
        {"VexaGamma", typeid(VexaGammaDevice)},
    };
    return classes;
}

// Gives the identity a host sees: in DFU mode the product id switches to dfuProductId, while the
// vendor and serial stay as they are.
OrvaneDeviceID identityOf(const VexaDeviceProfile& p, bool dfu = false) {
    return {p.vendorId, dfu ? p.dfuProductId : p.productId, p.serial};
}

class EmulatedBusEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { bus_ = EmulatedBus::install(); }
    void TearDown() override { EmulatedBus::uninstall(); }

    std::shared_ptr<EmulatedBus> bus_;
};

TEST_F(EmulatedBusEndToEnd, EveryModelFromPlugToParameterAndBack) {
    // One device of every model, each on its own port, plus one in DFU mode.
    std::map<std::string, std::shared_ptr<EmulatedVexaDevice>> devices;
    std::map<std::string, EmulatedBus::DeviceId> onBus;
    // The port goes into bits 20 and up of the location id. Post-increment gives the first model
    // 0x01100000 and the second 0x01200000, so each device sits on its own location. The DFU
    // device's 0x02100000 lies outside this range.
    uint32_t port = 1;
    for (const VexaModelTraits& traits : vexaModelTraits()) {
        std::string error;
        auto profile =
            makeVexaProfile(traits.name, std::nullopt, 0x01000000 | (port++ << 20), &error);
        ASSERT_TRUE(profile) << error;
        devices[std::string(traits.name)] = std::make_shared<EmulatedVexaDevice>(*profile);
    }
    // The map is keyed by name, so equal sizes show that every traits name is distinct and no
    // device was overwritten.
    ASSERT_EQ(devices.size(), vexaModelTraits().size());
    auto dfuProfile = makeVexaProfile("VexaDelta2", std::nullopt, 0x02100000);
    ASSERT_TRUE(dfuProfile);
    // The suffix keeps this serial apart from that of the application-mode VexaDelta2 device built
    // from the same model.
    dfuProfile->serial += "-DFU";
    auto dfuDevice = std::make_shared<DfuModeDevice>(*dfuProfile);

    // The detector and the manager share one conf so that both watch the same identities: the
    // whole family plus the simulated vendor 0xFFFE.
    OrvaneDeviceConf conf{vexaFamilySet(), OrvaneDeviceConf{{0xFFFE, 0x1FFF}}};
    Testing::DetectorEventLog events;
    // The detector starts before anything is plugged, so each plug below should show up as one
    // arrival event.
    auto detector = OrvaneDevice::attachDetachDetectionThread(events.callback(), conf);

    std::vector<OrvaneDeviceID> expectedReal;
    for (const auto& [name, device] : devices) {
        onBus[name] = bus_->plug(device);
        expectedReal.push_back(identityOf(device->profile()));
    }
    bus_->plug(dfuDevice);
    expectedReal.push_back(identityOf(*dfuProfile, true));
    // waitFor gives up after 20 seconds, so a detector that misses an arrival fails here instead
    // of hanging the test.
    ASSERT_TRUE(events.waitFor(expectedReal.size(), 0));
    EXPECT_THAT(events.arrivals(), UnorderedElementsAreArray(expectedReal));

    OrvaneDeviceManager manager(conf);
    DeviceList list;
    std::vector<OrvaneDeviceID> added, removed;
    ASSERT_TRUE(manager.refresh(list, added, removed));
    std::vector<OrvaneDeviceID> expectedAll = expectedReal;
    // The simulated device appears only through refresh; the detector never reports it, which is
    // why expectedReal leaves it out.
    expectedAll.push_back({0xFFFE, 0x1083, "DUM_DEL_v2.3"});
    EXPECT_THAT(added, UnorderedElementsAreArray(expectedAll));
    EXPECT_TRUE(removed.empty());
    ASSERT_EQ(list.size(), expectedAll.size());

    for (const auto& device : list) {
        const OrvaneDeviceID id = device->deviceId();
        SCOPED_TRACE(::testing::Message() << id);
        const auto info = device->deviceInfo();
        ASSERT_TRUE(info);
        if (id.vid == 0xFFFE) {
            continue; // simulated: covered where the simulated backend is tested
        }
        // The DFU identity still builds the VexaDelta2 class. It has no session because
        // DfuModeDevice stalls every application request.
        if (id == identityOf(*dfuProfile, true)) {
            EXPECT_TRUE(info->inDFU);
            EXPECT_EQ(typeid(*device), typeid(VexaDelta2Device));
            EXPECT_EQ(dynamic_cast<BaseVexaDevice&>(*device).getSessionAPI(), nullptr);
            continue;
        }
        // The emulated device is found by identity because the order of the list is not checked
        // here.
        auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) {
            return identityOf(d.second->profile()) == id;
        });
        ASSERT_NE(it, devices.end());
        const auto& [model, emulated] = *it;
        const VexaDeviceProfile& profile = emulated->profile();
        SCOPED_TRACE(model);
        EXPECT_EQ(std::type_index(typeid(*device)), builtClass().at(model));
        EXPECT_FALSE(info->inDFU);
        // Only VexaGamma is exempt from the API and firmware version comparison.
        if (model != "VexaGamma") {
            EXPECT_EQ(info->apiVersion, profile.apiVersion);
            EXPECT_EQ(info->fwVersion, profile.firmwareVersion);
        }

        auto session = dynamic_cast<BaseVexaDevice&>(*device).getSessionAPI();
        ASSERT_NE(session, nullptr);
        const auto writable = Testing::findWritable(*session);
        ASSERT_TRUE(writable);
        // Host to device on the next tick.
        auto param = session->getParam(writable->key);
        param.set(writable->second);
        device->tick(false);
        EXPECT_EQ(emulated->fieldUnsigned(writable->key), writable->second) << writable->key;
        // Device to host on the next tick.
        ASSERT_TRUE(emulated->setFieldUnsigned(writable->key, writable->first));
        device->tick(false);
        EXPECT_EQ(std::get<uint32_t>(param.get()), writable->first) << writable->key;

        // The kernel's audio driver owns the audio interfaces: the sample rate is that of the
        // stream it runs, unknown while none runs, and set by the audio system alone.
        const auto other = std::find_if(profile.sampleRates.begin(), profile.sampleRates.end(),
                                        [&](uint32_t r) { return r != profile.sampleRate; });
        ASSERT_NE(other, profile.sampleRates.end());
        unsigned int rate = 0;
        // No audio stream runs yet, so both reading and setting the rate throw.
        EXPECT_THROW(device->getSampleRate(rate), Exceptions::USBBackendException);
        EXPECT_THROW(device->setSampleRate(*other), Exceptions::USBBackendException);
        ASSERT_TRUE(bus_->setAudioStream(onBus.at(model), *other));
        EXPECT_EQ(device->getSampleRate(rate), 4);
        EXPECT_EQ(rate, *other);
        // A count of zero confirms that the earlier setSampleRate call never reached the device;
        // the rate came from the bus stream alone.
        EXPECT_EQ(emulated->counters().sampleRateSets, 0u);
    }

    // Unplug two devices and plug one back: the detector reports each, refresh follows.
    bus_->unplug(onBus.at("VexaBeta"));
    bus_->unplug(onBus.at("VexaDelta2"));
    // The arrival count is unchanged, so this wait ends only once both removals are logged.
    ASSERT_TRUE(events.waitFor(expectedReal.size(), 2));
    const OrvaneDeviceID beta = identityOf(devices.at("VexaBeta")->profile());
    const OrvaneDeviceID delta2 = identityOf(devices.at("VexaDelta2")->profile());
    EXPECT_THAT(events.removals(), UnorderedElementsAreArray({beta, delta2}));
    ASSERT_TRUE(manager.refresh(list, added, removed));
    EXPECT_TRUE(added.empty());
    EXPECT_THAT(removed, UnorderedElementsAreArray({beta, delta2}));
    EXPECT_EQ(list.size(), expectedAll.size() - 2);

    bus_->plug(devices.at("VexaBeta"));
    // Asking for one arrival beyond the first round waits for the replug, which makes back() that
    // event.
    ASSERT_TRUE(events.waitFor(expectedReal.size() + 1, 2));
    EXPECT_EQ(events.arrivals().back(), beta);
    ASSERT_TRUE(manager.refresh(list, added, removed));
    EXPECT_THAT(added, ::testing::ElementsAre(beta));
    EXPECT_TRUE(removed.empty());
    // Only VexaDelta2 is still missing, so the list is one short of the full set.
    EXPECT_EQ(list.size(), expectedAll.size() - 1);
    for (const auto& device : list) {
        EXPECT_NO_THROW(device->deviceInfo());
    }

    // Quiet again: a refresh costs no device traffic.
    bus_->resetCounters();
    ASSERT_TRUE(manager.refresh(list, added, removed));
    EXPECT_TRUE(added.empty() && removed.empty());
    EXPECT_EQ(bus_->counters().controlTransfers, 0u);
}

} // namespace
