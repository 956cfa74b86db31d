// A host installs the emulated bus through the public headers and plugs a device it wrote.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <stdexcept>

namespace {

using namespace ORV::Emulation;

class HostDevice : public EmulatedUsbDevice {
public:
    std::vector<uint8_t> deviceDescriptor() const override {
        return {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 1, 1};
    }
    std::vector<uint8_t> configurationDescriptor() const override {
        return {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    }
    std::optional<std::u16string> stringDescriptor(uint8_t index, uint16_t) const override {
        ++stringReads;
        return index == 1 ? std::optional<std::u16string>(u"HOST-1") : std::nullopt;
    }
    UsbSpeed speed() const override { return UsbSpeed::High; }
    uint32_t locationId() const override { return 0x01100000; }
    ControlReply control(const SetupPacket&, std::span<const uint8_t>) override { return {}; }

    mutable std::atomic<int> stringReads{0};
};

TEST(EmulatedBusHost, HostPlugsItsOwnDeviceIntoTheInstalledBus) {
    auto bus = EmulatedBus::install();
    ASSERT_NE(bus, nullptr);
    auto device = std::make_shared<HostDevice>();
    const auto id = bus->plug(device);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(bus->devices(), std::vector<EmulatedBus::DeviceId>{id});
    EXPECT_EQ(bus->device(id), device);
    EXPECT_GT(device->stringReads.load(), 0); // the serial was read at plug time
    EXPECT_EQ(bus->counters().controlTransfers, 0u);
    EXPECT_TRUE(bus->setUnderrunOnShortReplies(id, true));
    EXPECT_TRUE(bus->unplug(id));
    EXPECT_TRUE(bus->devices().empty());
    EXPECT_FALSE(bus->disconnectAtTransfer(id, 1));
    EmulatedBus::uninstall();
}

// Every model the library emulates, in every API version it knows, found and opened through
// the manager as a host would; each reports the version it was made with.
TEST(EmulatedBusHost, FamilyDevicesFromTheFactoryOpenInEveryVersion) {
    const auto models = emulatedVexaModels();
    ASSERT_EQ(models.size(), 9u);
    auto bus = EmulatedBus::install();
    std::map<std::string, ORV::OrvaneDeviceVersionPair> made; // serial -> API version
    uint32_t location = 0x01000000;
    for (const auto& model : models) {
        const auto versions = emulatedVexaVersions(model);
        ASSERT_FALSE(versions.empty()) << model;
        for (const auto& version : versions) {
            location += 0x00100000;
            auto device = makeEmulatedVexaDevice(model, version, location);
            ASSERT_NE(bus->plug(device), 0u);
            auto serial = device->stringDescriptor(3, 0x0409);
            ASSERT_TRUE(serial) << model;
            made[std::string(serial->begin(), serial->end())] = version;
        }
    }

    ORV::OrvaneDeviceManager manager(ORV::vexaFamilySet());
    std::list<std::shared_ptr<ORV::OrvaneDevice>> list;
    std::vector<ORV::OrvaneDeviceID> added, removed;
    ASSERT_TRUE(manager.refresh(list, added, removed));
    ASSERT_EQ(list.size(), made.size());
    for (const auto& device : list) {
        const auto id = device->deviceId();
        SCOPED_TRACE(id.serialNumber);
        ASSERT_EQ(made.count(id.serialNumber), 1u);
        const auto version = made[id.serialNumber];
        auto session = dynamic_cast<ORV::BaseVexaDevice&>(*device).getSessionAPI();
        ASSERT_NE(session, nullptr);
        if (version.major == 0) {
            continue; // one fixed catalogue without a version message
        }
        // "/version/api/..." on the second generation, "/version/api_version/..." on the first.
        device->tick(false);
        const auto api = session->getParams("/version/api");
        ASSERT_GE(api.size(), 2u);
        EXPECT_EQ(std::get<uint32_t>(api[0].get()), version.major);
        EXPECT_EQ(std::get<uint32_t>(api[1].get()), version.minor);
    }
    list.clear();
    EmulatedBus::uninstall();
}

// A host arms faults on a family device: with its vendor reads stalled the device opens
// without a session (its protocol version cannot be read); disarmed, it reopens with one.
TEST(EmulatedBusHost, ArmedFaultsStrikeFamilyDevicesUntilCleared) {
    auto bus = EmulatedBus::install();
    auto device = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 0x01100000);
    const auto id = bus->plug(device);
    ControlFault stall;
    stall.when.bmRequestType = 0xC1; // vendor request, device to host, to an interface
    stall.kind = ControlFault::Kind::Stall;
    stall.times = std::nullopt;
    ASSERT_TRUE(armEmulatedFault(*device, stall));

    ORV::OrvaneDeviceManager manager(ORV::vexaFamilySet());
    std::list<std::shared_ptr<ORV::OrvaneDevice>> list;
    std::vector<ORV::OrvaneDeviceID> added, removed;
    ASSERT_TRUE(manager.refresh(list, added, removed));
    ASSERT_EQ(list.size(), 1u);
    auto& opened = dynamic_cast<ORV::BaseVexaDevice&>(*list.front());
    EXPECT_EQ(opened.getSessionAPI(), nullptr);
    const auto stalled = bus->counters(id).controlTransfers;

    ASSERT_TRUE(clearEmulatedFaults(*device));
    opened.close();
    opened.open(true);
    EXPECT_NE(opened.getSessionAPI(), nullptr);
    EXPECT_GT(bus->counters(id).controlTransfers, stalled);

    // Only the factory's devices take faults.
    HostDevice own;
    EXPECT_FALSE(armEmulatedFault(own, stall));
    EXPECT_FALSE(clearEmulatedFaults(own));
    list.clear();
    EmulatedBus::uninstall();
}

TEST(EmulatedBusHost, FactoryRefusesUnknownModelsAndVersions) {
    EXPECT_TRUE(emulatedVexaVersions("VexaOmega").empty());
    EXPECT_THROW(makeEmulatedVexaDevice("VexaOmega", std::nullopt, 0x01100000),
                 std::invalid_argument);
    EXPECT_THROW(
        makeEmulatedVexaDevice("VexaDelta2", ORV::OrvaneDeviceVersionPair{9, 9}, 0x01100000),
        std::invalid_argument);
}

} // namespace
