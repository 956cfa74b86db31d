// A device pulled out in the middle of what a host does with it: a tick, an explicit read
// or write, a meter read, or the open of a refresh. The host gets the transport failure as
// an exception (a refresh reports it and empties the list), nothing crashes or hangs, and
// once the device is plugged in again a refresh opens it and it works as before.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using DeviceList = std::list<std::shared_ptr<OrvaneDevice>>;

// The device leaves the bus during the next request that reaches it.
ControlFault DisconnectAtNextRequest() {
    ControlFault fault;
    fault.kind = ControlFault::Kind::Disconnect;
    return fault;
}

struct UnplugCase {
    const char* name;
    const char* model;
    // What the host does when the device leaves; throws what the library throws.
    std::function<void(OrvaneDevice&, SessionAPI&)> use;
};

void PrintTo(const UnplugCase& c, std::ostream* os) {
    *os << c.name;
}

class UnplugDuringUseTest : public ::testing::TestWithParam<UnplugCase> {
protected:
    void SetUp() override { bus = EmulatedBus::install(); }
    void TearDown() override { EmulatedBus::uninstall(); }

    bool refresh(DeviceList& list) {
        std::vector<OrvaneDeviceID> added, removed;
        return manager.refresh(list, added, removed);
    }

    std::shared_ptr<EmulatedBus> bus;
    OrvaneDeviceManager manager{vexaFamilySet()};
};

std::shared_ptr<SessionAPI> SessionOf(OrvaneDevice& device) {
    auto* model = dynamic_cast<BaseVexaDevice*>(&device);
    return model ? model->getSessionAPI() : nullptr;
}

// The first key under `prefix` of a readable message (meters live under "/level").
std::string FirstReadableKey(const SessionAPI& session, const std::string& prefix, bool writable) {
    for (const auto& param : session.getParams(prefix)) {
        if (param.isReadable() && (!writable || param.isWritable())) {
            return std::string(param.key());
        }
    }
    return {};
}

TEST_P(UnplugDuringUseTest, FailsCleanlyAndTheDeviceWorksOnceBack) {
    const UnplugCase& c = GetParam();
    auto emulated = makeEmulatedVexaDevice(c.model, std::nullopt, 0x01300000);
    // Without the kernel's audio driver, so that the sample rate travels as control requests
    // to the device (with the driver bound the library asks the audio system instead).
    EmulatedBus::PlugOptions options;
    options.audioDriver = false;
    auto id = bus->plug(emulated, options);
    DeviceList list;
    ASSERT_TRUE(refresh(list));
    ASSERT_EQ(list.size(), 1u);
    const OrvaneDeviceID identity = list.front()->deviceId();
    auto session = SessionOf(*list.front());
    ASSERT_TRUE(session);

    ASSERT_TRUE(armEmulatedFault(*emulated, DisconnectAtNextRequest()));
    EXPECT_THROW(c.use(*list.front(), *session), Exceptions::USBBackendException);
    EXPECT_TRUE(bus->devices().empty()) << "the device should have left the bus";

    // Gone: the next refresh drops it.
    ASSERT_TRUE(refresh(list));
    EXPECT_TRUE(list.empty());

    clearEmulatedFaults(*emulated);
    id = bus->plug(emulated, options);
    ASSERT_TRUE(refresh(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->deviceId(), identity);
    session = SessionOf(*list.front());
    ASSERT_TRUE(session);
    c.use(*list.front(), *session);
    (void)id;
}

const UnplugCase kUnplugCases[] = {
    {"TickSecondGeneration", "VexaDelta2",
     [](OrvaneDevice& device, SessionAPI&) { device.tick(false); }},
    {"TickFirstGeneration", "VexaBeta",
     [](OrvaneDevice& device, SessionAPI&) { device.tick(false); }},
    {"Read", "VexaDelta2",
     [](OrvaneDevice& device, SessionAPI& session) {
         session.read(device, FirstReadableKey(session, "/input", false));
     }},
    {"Write", "VexaDelta2",
     [](OrvaneDevice& device, SessionAPI& session) {
         // A staged change, so that the write has something to send.
         const auto mute = session.getParam("/input/xlr1/mute");
         mute.set(ParamValue(!(mute.get() == ParamValue(true))));
         session.write(device, "/input/xlr1/mute");
     }},
    {"Meters", "VexaDelta2",
     [](OrvaneDevice& device, SessionAPI& session) {
         session.read(device, FirstReadableKey(session, "/level", false));
     }},
    {"SampleRate", "VexaZeta",
     [](OrvaneDevice& device, SessionAPI&) {
         unsigned int rate = 0;
         device.getSampleRate(rate);
     }},
};

INSTANTIATE_TEST_SUITE_P(Operations, UnplugDuringUseTest, ::testing::ValuesIn(kUnplugCases),
                         [](const ::testing::TestParamInfo<UnplugCase>& info) {
                             return std::string(info.param.name);
                         });

// A device that leaves while a refresh lists and opens the devices: depending on the step it
// leaves in, the refresh reports the failed open and empties the list, or lists only what is
// still there; either way every device it returns is open, and the next refresh, with the
// device back, opens both again.
TEST_F(UnplugDuringUseTest, DuringTheOpenOfARefresh) {
    auto leaving = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 0x01300000);
    bus->plug(leaving);
    DeviceList list;
    ASSERT_TRUE(refresh(list));
    ASSERT_EQ(list.size(), 1u);
    const OrvaneDeviceID leavingId = list.front()->deviceId();

    // A second device arrives, so the next refresh reopens everything; the first one leaves
    // during its open.
    bus->plug(makeEmulatedVexaDevice("VexaZeta", std::nullopt, 0x01400000));
    ASSERT_TRUE(armEmulatedFault(*leaving, DisconnectAtNextRequest()));
    if (refresh(list)) {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_FALSE(list.front()->deviceId() == leavingId);
        list.front()->tick(false);
    } else {
        EXPECT_TRUE(list.empty());
    }
    EXPECT_TRUE(bus->devices().size() == 1u);

    clearEmulatedFaults(*leaving);
    bus->plug(leaving);
    ASSERT_TRUE(refresh(list));
    EXPECT_EQ(list.size(), 2u);
    for (const auto& device : list) {
        device->tick(false);
    }
}

} // namespace
