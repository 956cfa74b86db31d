// The emulated bus keeps the Linux kernel's rules for programs that open a device: claims
// per open file, the audio driver's interfaces out of reach, SET_CONFIGURATION refused
// while anything is held, nodes that refuse to open, and the native backend's sample rate
// through the audio driver. Two EmulatedUsbOs instances on one bus stand for two processes.
#include "core/LogCapture.h"
#include "support/Clock.h"
#include "support/IOReturnCodes.h"
#include "transport/usb/MatchingDictionary.h"
#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/emulation/EmulatedUsbOs.h"
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"

#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace Pellix;
using namespace Pellix::IOReturn;
using ORV::Emulation::EmulatedBus;
using ORV::Emulation::EmulatedVexaDevice;
using ORV::Emulation::VexaInterfaceLayout;
using ::testing::HasSubstr;

constexpr uint32_t kLocation = 0x01200000;

std::shared_ptr<EmulatedVexaDevice> delta2(uint32_t location = kLocation) {
    auto profile = ORV::Emulation::makeVexaProfile("VexaDelta2", std::nullopt, location);
    return std::make_shared<EmulatedVexaDevice>(*profile);
}

class EmulatedKernelRulesTest : public ::testing::Test {
protected:
    void SetUp() override { ORV::Support::installProcessClock(clock); }
    void TearDown() override { ORV::Support::installProcessClock(nullptr); }

    // A device client of the first attached device, opened by `os`.
    TSTATUS open(const std::shared_ptr<EmulatedUsbOs>& os,
                 std::unique_ptr<IUsbDeviceClient>& client) {
        auto matching = MatchingDictionary::Create(RegistryKeys::kDeviceClass);
        IoObject iterator = 0;
        EXPECT_EQ(os->GetMatchingServices(*matching, iterator), kIOReturnSuccess);
        const IoObject service = os->IteratorNext(iterator);
        os->Release(iterator);
        EXPECT_NE(service, 0u);
        const TSTATUS status = os->CreateDeviceClient(service, client);
        os->Release(service);
        return status;
    }
    std::unique_ptr<IUsbDeviceClient> open(const std::shared_ptr<EmulatedUsbOs>& os) {
        std::unique_ptr<IUsbDeviceClient> client;
        EXPECT_EQ(open(os, client), kIOReturnSuccess);
        return client;
    }

    // An interface client of interface `number` of the device `device` belongs to.
    static std::unique_ptr<IUsbInterfaceClient>
    interfaceClient(const std::shared_ptr<EmulatedUsbOs>& os, IUsbDeviceClient& device,
                    uint8_t number) {
        IoObject iterator = 0;
        EXPECT_EQ(device.CreateInterfaceIterator({}, iterator), kIOReturnSuccess);
        std::unique_ptr<IUsbInterfaceClient> found;
        while (IoObject service = os->IteratorNext(iterator)) {
            std::unique_ptr<IUsbInterfaceClient> client;
            uint8_t n = 0xFF;
            if (!found && os->CreateInterfaceClient(service, client) == kIOReturnSuccess &&
                client->GetInterfaceNumber(n) == kIOReturnSuccess && n == number) {
                found = std::move(client);
            }
            os->Release(service);
        }
        os->Release(iterator);
        return found;
    }

    static TSTATUS request(IUsbDeviceClient& client, uint8_t type, uint8_t bRequest,
                           uint16_t wValue, uint16_t wIndex, uint16_t length = 0,
                           std::vector<uint8_t> data = {}) {
        data.resize(length);
        DeviceRequest r;
        r.bmRequestType = type;
        r.bRequest = bRequest;
        r.wValue = wValue;
        r.wIndex = wIndex;
        r.wLength = length;
        r.data = length ? data.data() : nullptr;
        r.completionTimeoutMs = 500;
        return client.DeviceRequestTO(r);
    }

    std::shared_ptr<ORV::Support::ManualClock> clock =
        std::make_shared<ORV::Support::ManualClock>();
    std::shared_ptr<EmulatedBus> bus = std::make_shared<EmulatedBus>();
    std::shared_ptr<EmulatedUsbOs> first = EmulatedUsbOs::Create(bus->impl());
    std::shared_ptr<EmulatedUsbOs> second = EmulatedUsbOs::Create(bus->impl());
};

TEST_F(EmulatedKernelRulesTest, ClaimsBelongToTheOpenFileAndTheAudioDriverKeepsItsInterfaces) {
    auto device = delta2();
    bus->plug(device);
    auto one = open(first);
    auto other = open(second);
    const uint16_t clock = uint16_t(device->profile().clockSourceId << 8);
    constexpr uint8_t ac = VexaInterfaceLayout::kAudioControl;

    // The clock source sits on the audio-control interface, which the audio driver holds:
    // usbfs refuses the class request before it reaches the device.
    EXPECT_EQ(request(*one, 0xA1, 0x01, 0x0100, clock | ac, 4), kIOReturnIOError);
    EXPECT_EQ(request(*one, 0x21, 0x01, 0x0100, clock | ac, 4), kIOReturnIOError);
    EXPECT_EQ(device->counters().sampleRateSets, 0u);
    // Vendor requests pass without a claim, also to an interface another file holds.
    EXPECT_EQ(request(*other, 0xC1, 0x00, 0, VexaInterfaceLayout::kVendor, 2), kIOReturnSuccess);
    // A class request to the DFU interface claims it for the first file ...
    EXPECT_EQ(request(*one, 0xA1, 0x03, 0, VexaInterfaceLayout::kDfuRuntime, 6), kIOReturnSuccess);
    std::string driver;
    ASSERT_EQ(one->GetInterfaceDriver(VexaInterfaceLayout::kDfuRuntime, driver), kIOReturnSuccess);
    EXPECT_EQ(driver, "usbfs");
    ASSERT_EQ(one->GetInterfaceDriver(ac, driver), kIOReturnSuccess);
    EXPECT_EQ(driver, "snd-usb-audio");
    // ... so the other file's request to it is refused, and so is its claim.
    EXPECT_EQ(request(*other, 0xA1, 0x03, 0, VexaInterfaceLayout::kDfuRuntime, 6),
              kIOReturnIOError);
    auto dfu = interfaceClient(second, *other, VexaInterfaceLayout::kDfuRuntime);
    ASSERT_TRUE(dfu);
    EXPECT_EQ(dfu->USBInterfaceOpen(), kIOReturnBusy);
    auto audio = interfaceClient(first, *one, ac);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->USBInterfaceOpen(), kIOReturnBusy); // never taken from its driver
    EXPECT_EQ(audio->SetAlternateInterface(1), kIOReturnBusy);
    // SET_CONFIGURATION: refused while the audio driver is bound, for any value that would
    // change something.
    EXPECT_EQ(one->SetConfiguration(0), kIOReturnBusy);
    uint8_t active = 0;
    ASSERT_EQ(one->GetConfiguration(active), kIOReturnSuccess);
    EXPECT_EQ(one->SetConfiguration(active), kIOReturnSuccess); // nothing to do, nothing sent

    // Closing the file (every client of it gone) releases its implicit claim.
    audio.reset();
    one.reset();
    EXPECT_EQ(request(*other, 0xA1, 0x03, 0, VexaInterfaceLayout::kDfuRuntime, 6),
              kIOReturnSuccess);
}

TEST_F(EmulatedKernelRulesTest, WithoutTheAudioDriverTheAudioInterfacesAreFree) {
    auto device = delta2();
    EmulatedBus::PlugOptions options;
    options.audioDriver = false;
    const auto id = bus->plug(device, options);
    EXPECT_FALSE(bus->setAudioStream(id, 48000)); // no driver, no stream
    auto one = open(first);
    auto other = open(second);
    const uint16_t clock = uint16_t(device->profile().clockSourceId << 8);
    EXPECT_EQ(request(*one, 0x21, 0x01, 0x0100, clock | VexaInterfaceLayout::kAudioControl, 4,
                      {0x80, 0xBB, 0, 0}),
              kIOReturnSuccess);
    EXPECT_EQ(device->sampleRate(), 48000u);
    // The request claimed the interface for the first file.
    EXPECT_EQ(request(*other, 0xA1, 0x01, 0x0100, clock | VexaInterfaceLayout::kAudioControl, 4),
              kIOReturnIOError);
    EXPECT_EQ(other->SetConfiguration(0), kIOReturnBusy); // an interface is claimed
    one.reset();
    EXPECT_EQ(other->SetConfiguration(0), kIOReturnSuccess);
}

TEST_F(EmulatedKernelRulesTest, NodesThatMayNotBeOpened) {
    EmulatedBus::PlugOptions never;
    never.inaccessible = true;
    bus->plug(delta2(), never);
    std::unique_ptr<IUsbDeviceClient> client;
    EXPECT_EQ(open(first, client), kIOReturnNotPrivileged);
    EXPECT_EQ(bus->counters().opens, 0u);
    bus->unplugAll();

    // Inaccessible for a moment after the arrival: the open waits it out within its budget.
    EmulatedBus::PlugOptions moment;
    moment.inaccessibleFor = std::chrono::milliseconds(200);
    bus->plug(delta2(), moment);
    const auto before = clock->slept();
    EXPECT_EQ(open(first, client), kIOReturnSuccess);
    EXPECT_GE(clock->slept() - before, std::chrono::milliseconds(200));
    bus->unplugAll();

    // Longer than the budget: the open gives up with the permission error.
    moment.inaccessibleFor = std::chrono::seconds(5);
    bus->plug(delta2(), moment);
    EXPECT_EQ(open(first, client), kIOReturnNotPrivileged);
}

TEST_F(EmulatedKernelRulesTest, NativeBackendTakesTheSampleRateFromTheAudioDriver) {
    auto device = delta2();
    const auto id = bus->plug(device);
    auto other = delta2(0x01300000); // the same model: the same vendor and product
    const auto otherId = bus->plug(other);
    ASSERT_TRUE(bus->setAudioStream(otherId, 44100));
    EmulatedBus::install(bus);
    {
        ORV::Testing::LogCapture log;
        ORV::OrvaneDevicePellixMacBackend backend;
        const auto ids = backend.enumerate(ORV::vexaFamilySet());
        ASSERT_EQ(ids.size(), 2u);
        const auto& p = device->profile();
        backend.open({p.vendorId, p.productId, p.serial});

        unsigned rate = 0;
        EXPECT_THROW(
            {
                try {
                    backend.getSampleRate(rate);
                } catch (const ORV::Exceptions::USBBackendException& e) {
                    EXPECT_STREQ(e.what(), "PELLIX: IN CTRL failed.");
                    throw;
                }
            },
            ORV::Exceptions::USBBackendException);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_THAT(log.lines().back(), HasSubstr("no stream runs"));

        ASSERT_TRUE(bus->setAudioStream(id, 48000));
        EXPECT_EQ(backend.getSampleRate(rate), 4);
        EXPECT_EQ(rate, 48000u);

        EXPECT_THROW(backend.setSampleRate(96000), ORV::Exceptions::USBBackendException);
        EXPECT_THAT(log.lines().back(), HasSubstr("audio system sets the rate"));
        EXPECT_EQ(device->counters().sampleRateSets, 0u);
    }
    EmulatedBus::uninstall();
}

} // namespace
