// The emulated bus as a USB stack: registry handles, listings, hot-plug events (also with a
// listener thread while the host thread plugs), counters and the process-wide installer.
#include "TestUsbDevice.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/emulation/EmulatedBus.h"
#include "transport/usb/emulation/EmulatedUsbOs.h"
#include "transport/usb/linux/LinuxUsbOs.h"

#include <VexaAPI/EmulatedBus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace Pellix;
using namespace Pellix::IOReturn;
using namespace UsbTest;
using ORV::Emulation::EmulatedBus;
using Kind = RegistryEvent::Kind;

// Each test gets a new bus and an emulated OS built over that bus's implementation, so devices,
// counters and monitors start empty every time, and what is plugged on the bus is what the OS
// lists and reports.
class EmulatedBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus = std::make_shared<EmulatedBus>();
        os = EmulatedUsbOs::Create(bus->impl());
    }
    std::shared_ptr<EmulatedBus> bus;
    std::shared_ptr<EmulatedUsbOs> os;
};

TEST_F(EmulatedBusTest, MonitorReportsArrivalsAndRemovalsInOrder) {
    auto early = bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, 1)));
    // The monitor is made after `early` is plugged, so that arrival is never queued; only the
    // later arrival of `late` and the two removals reach it.
    auto monitor = os->CreateDeviceMonitor();
    ASSERT_NE(monitor, nullptr);
    auto layout = Layout(0x1234, 2);
    layout.serial = u"S\u00e9rie-\u4e2d"; // registry strings are UTF-8
    auto late = bus->plug(std::make_shared<TestUsbDevice>(layout));
    ASSERT_TRUE(bus->unplug(early));
    // A second unplug of the same id returns false and queues nothing, which keeps the event count
    // at three.
    EXPECT_FALSE(bus->unplug(early));
    ASSERT_TRUE(bus->unplug(late));

    std::vector<RegistryEvent> events;
    ASSERT_TRUE(monitor->WaitForEvents(events, -1));
    ASSERT_EQ(events.size(), 3u); // nothing from before the monitor existed
    EXPECT_EQ(events[0].kind, Kind::Arrived);
    EXPECT_EQ(events[1].kind, Kind::Removed);
    EXPECT_EQ(events[2].kind, Kind::Removed);
    // The first and last events are the arrival and removal of `late`, so their keys match; the
    // middle event is the removal of `early`.
    EXPECT_EQ(events[0].entry.key, events[2].entry.key);
    EXPECT_NE(events[1].entry.key, events[2].entry.key);
    const auto& p = events[0].entry.properties;
    EXPECT_EQ(p.uint16(RegistryKeys::kVendorId), 0x1234);
    EXPECT_EQ(p.uint16(RegistryKeys::kProductId), 2);
    // The UTF-16 serial comes out as UTF-8 bytes: é becomes C3 A9 and the CJK character becomes E4
    // B8 AD.
    EXPECT_EQ(p.string(RegistryKeys::kSerialNumberString), "S\xC3\xA9rie-\xE4\xB8\xAD");
    EXPECT_EQ(p.uint32(RegistryKeys::kLocationId), 0x01200000u);
    EXPECT_EQ(events[2].entry.properties.uint16(RegistryKeys::kProductId), 2);

    events.clear();
    // A zero time limit returns true at once with an empty list; only a stopped monitor makes the
    // call return false, as the next two lines show.
    EXPECT_TRUE(monitor->WaitForEvents(events, 0)); // a time-out with nothing queued
    EXPECT_TRUE(events.empty());
    monitor->Stop();
    EXPECT_FALSE(monitor->WaitForEvents(events, -1));
}

TEST_F(EmulatedBusTest, ListingShowsAttachedDevicesWithoutTraffic) {
    auto noSerial = Layout(0x1234, 1);
    noSerial.serial.reset();
    bus->plug(std::make_shared<TestUsbDevice>(noSerial));
    bus->plug(std::make_shared<TestUsbDevice>(Layout(0x5678, 2)));
    auto entries = os->ListDevices();
    ASSERT_EQ(entries.size(), 2u);
    // A device without a serial string has no serial key in its properties at all, rather than an
    // empty string.
    EXPECT_FALSE(entries[0].properties.contains(RegistryKeys::kSerialNumberString));
    EXPECT_EQ(entries[1].properties.string(RegistryKeys::kSerialNumberString), "SN-0001");
    EXPECT_EQ(entries[1].properties.string(RegistryKeys::kProductString), "Gadget");
    // Building the listing reads the devices' descriptors without counting them as control
    // transfers.
    EXPECT_EQ(bus->counters().controlTransfers, 0u);
    // Plugging a null device is refused with id 0 and adds nothing to the device list.
    EXPECT_EQ(bus->plug(nullptr), 0u);
    EXPECT_EQ(bus->devices().size(), 2u);
}

TEST_F(EmulatedBusTest, RegistryHandlesAreCountedAndMatchingUsesNumericKeys) {
    bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, 1)));
    bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, 2)));
    auto matching = MatchingDictionary::Create(RegistryKeys::kDeviceClass);
    ASSERT_TRUE(matching);
    matching->SetNumber(RegistryKeys::kProductId, 1);
    // Setting the same key twice keeps only the last value, so only the device with product 2
    // matches.
    matching->SetNumber(RegistryKeys::kProductId, 2); // replaces
    IoObject iterator = 0;
    ASSERT_EQ(os->GetMatchingServices(*matching, iterator), kIOReturnSuccess);
    IoObject service = os->IteratorNext(iterator);
    ASSERT_NE(service, 0u);
    EXPECT_EQ(os->IteratorNext(iterator), 0u);
    // Handles are typed: a service handle passed as an iterator yields 0 instead of advancing
    // anything.
    EXPECT_EQ(os->IteratorNext(service), 0u); // a service is no iterator
    os->IteratorReset(iterator);
    IoObject again = os->IteratorNext(iterator);
    PropertyDictionary properties;
    ASSERT_EQ(os->GetProperties(again, properties), kIOReturnSuccess);
    EXPECT_EQ(properties.uint16(RegistryKeys::kProductId), 2);
    EXPECT_EQ(os->GetProperties(iterator, properties), kIOReturnBadArgument);

    // A service starts with the one reference from IteratorNext; Retain makes two, two Releases
    // drop it to zero and free the handle, so the third Release finds no such handle.
    EXPECT_EQ(os->Retain(service), kIOReturnSuccess);
    EXPECT_EQ(os->Release(service), kIOReturnSuccess);
    EXPECT_EQ(os->Release(service), kIOReturnSuccess);
    EXPECT_EQ(os->Release(service), kIOReturnBadArgument);
    EXPECT_EQ(os->Retain(0), kIOReturnBadArgument);
    os->Release(again);
    os->Release(iterator);
    // Every handle made above has been released here, so any leaked reference would show as a
    // nonzero count.
    EXPECT_EQ(os->LiveObjectCount(), 0u);

    // An unknown class matches nothing; handles of another stack are unknown here.
    auto unknown = MatchingDictionary::Create("IOSomethingElse");
    ASSERT_EQ(os->GetMatchingServices(*unknown, iterator), kIOReturnSuccess);
    EXPECT_EQ(os->IteratorNext(iterator), 0u);
    auto other = EmulatedUsbOs::Create(bus->impl());
    // Handle numbers belong to the OS instance that made them; a second instance over the same bus
    // does not know them.
    EXPECT_EQ(other->Release(iterator), kIOReturnBadArgument);
    os->Release(iterator);
    EXPECT_FALSE(MatchingDictionary::Create(nullptr));
}

TEST_F(EmulatedBusTest, CountersPerDeviceAndReset) {
    auto a = bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, 1)));
    auto b = bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, 2)));
    IoObject iterator = 0;
    os->GetMatchingServices(*MatchingDictionary::Create(RegistryKeys::kDeviceClass), iterator);
    IoObject first = os->IteratorNext(iterator);
    std::unique_ptr<IUsbDeviceClient> client;
    ASSERT_EQ(os->CreateDeviceClient(first, client), kIOReturnSuccess);
    uint8_t buffer[18];
    DeviceRequest r;
    r.bmRequestType = 0x80;
    r.bRequest = 6;
    r.wValue = 0x0100;
    // A standard GET_DESCRIPTOR for the device descriptor: type 1 sits in the high byte of wValue,
    // and all 18 bytes are asked for.
    r.wLength = sizeof buffer;
    r.data = buffer;
    ASSERT_EQ(client->DeviceRequestTO(r), kIOReturnSuccess);
    EXPECT_EQ(r.wLenDone, 18u);
    // Byte 8 of a device descriptor is the low byte of idVendor, 0x34 for vendor 0x1234.
    EXPECT_EQ(buffer[8], 0x34);
    // A vendor IN request to an interface; the test device stalls it, but it still counts as a
    // control transfer.
    r.bmRequestType = 0xC1; // stalls, still traffic
    EXPECT_EQ(client->DeviceRequestTO(r), kIOUSBPipeStalled);

    // Device a saw two transfers, of which one was a descriptor request, and one open, which came
    // from creating the client; device b saw nothing.
    EXPECT_EQ(bus->counters(a).controlTransfers, 2u);
    EXPECT_EQ(bus->counters(a).descriptorRequests, 1u);
    EXPECT_EQ(bus->counters(a).opens, 1u);
    EXPECT_EQ(bus->counters(b).controlTransfers, 0u);
    EXPECT_EQ(bus->counters().controlTransfers, 2u);
    // An unknown device id reports zero counters rather than failing.
    EXPECT_EQ(bus->counters(999).controlTransfers, 0u);
    bus->resetCounters();
    EXPECT_EQ(bus->counters().controlTransfers, 0u);
    // Resetting clears every counter of every device, the open count too, even though the client
    // is still open.
    EXPECT_EQ(bus->counters(a).opens, 0u);
    client.reset();
    os->Release(first);
    os->Release(iterator);
}

TEST_F(EmulatedBusTest, InstallerSwitchesTheProcessStack) {
    EmulatedBus::install(bus);
    EXPECT_NE(std::dynamic_pointer_cast<EmulatedUsbOs>(ActiveUsbOs()), nullptr);
    EmulatedBus::uninstall();
    EXPECT_NE(std::dynamic_pointer_cast<LinuxUsbOs>(ActiveUsbOs()), nullptr);
    // Without an argument install makes its own bus and returns it, and uninstall puts the Linux
    // stack back in both cases.
    auto installed = EmulatedBus::install();
    EXPECT_NE(installed, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<EmulatedUsbOs>(ActiveUsbOs()), nullptr);
    EmulatedBus::uninstall();
}

TEST_F(EmulatedBusTest, ADestroyedMonitorIsForgottenAtOnceOnAQuietBus) {
    // Each monitor is destroyed at the end of its iteration; the count stays at one, so a
    // destroyed monitor is unregistered at once and not only when the next event arrives.
    for (int i = 0; i < 500; ++i) {
        auto monitor = os->CreateDeviceMonitor();
        ASSERT_NE(monitor, nullptr);
        EXPECT_EQ(bus->impl()->monitorCount(), 1u);
    }
    EXPECT_EQ(bus->impl()->monitorCount(), 0u);
    // A listener that is still there keeps hearing while others come and go.
    auto kept = os->CreateDeviceMonitor();
    // A monitor made and destroyed in one statement must not disturb the one that stays.
    os->CreateDeviceMonitor().reset();
    bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, 1)));
    std::vector<RegistryEvent> events;
    ASSERT_TRUE(kept->WaitForEvents(events, 0));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(bus->impl()->monitorCount(), 1u);
}

TEST_F(EmulatedBusTest, StopWakesAWaitingListener) {
    auto monitor = os->CreateDeviceMonitor();
    std::atomic<int> result{-1};
    std::thread listener([&] {
        std::vector<RegistryEvent> events;
        // Whether Stop runs before or after the wait begins, the wait returns false, so the result
        // is always 0.
        result = monitor->WaitForEvents(events, -1) ? 1 : 0;
    });
    monitor->Stop();
    listener.join();
    EXPECT_EQ(result.load(), 0);
}

// A listener thread in the way the hot-plug detector uses the stack (monitor first, then the
// listing, deduplicated by key) ends with exactly the devices the host thread left plugged,
// whatever the interleaving. The removal of a sentinel device, the host's last act, ends it.
TEST_F(EmulatedBusTest, ListenerThreadFollowsPlugsFromAnotherThread) {
    // The sentinel's product id marks the host's last plug, so its removal tells the listener that
    // every earlier event has been delivered.
    constexpr uint16_t kSentinel = 0xFFF0;
    for (uint16_t i = 0; i < 5; ++i) {
        bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, i)));
    }
    std::set<std::string> present;
    auto monitor = os->CreateDeviceMonitor();
    std::thread listener([&] {
        // Listing after the monitor exists means a device plugged in between shows up in both; the
        // set absorbs the duplicate, and no plug can fall between the two.
        for (const auto& entry : os->ListDevices()) {
            present.insert(entry.key);
        }
        std::vector<RegistryEvent> events;
        while (monitor->WaitForEvents(events, -1)) {
            for (const auto& e : events) {
                const bool sentinel =
                    e.entry.properties.uint16(RegistryKeys::kProductId) == kSentinel;
                // Events come in order, so once the sentinel's removal arrives, every plug and
                // unplug before it has been applied to `present`.
                if (sentinel && e.kind == Kind::Removed) {
                    return;
                }
                if (sentinel) {
                    continue;
                }
                if (e.kind == Kind::Arrived) {
                    present.insert(e.entry.key);
                } else {
                    present.erase(e.entry.key);
                }
            }
            events.clear();
        }
    });
    std::vector<EmulatedBus::DeviceId> ids = bus->devices();
    // 40 plugs, and at every third of them an unplug of whatever id sits in the middle of the
    // growing list; an id already unplugged makes that call a no-op.
    for (uint16_t i = 0; i < 40; ++i) {
        ids.push_back(
            bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, uint16_t(100 + i)))));
        if (i % 3 == 0) {
            bus->unplug(ids[ids.size() / 2]);
        }
    }
    // The expected set is read from the listing before the sentinel is plugged, so it leaves the
    // sentinel out just as the listener does.
    std::set<std::string> expected;
    for (const auto& entry : os->ListDevices()) {
        expected.insert(entry.key);
    }
    bus->unplug(bus->plug(std::make_shared<TestUsbDevice>(Layout(0x1234, kSentinel))));
    listener.join();
    EXPECT_EQ(present, expected);
    // 5 + 40 devices were plugged and at most 14 unplugged, so at least 31 remain; more than 20
    // shows that the run was not trivial.
    EXPECT_GT(expected.size(), 20u);
}

} // namespace
