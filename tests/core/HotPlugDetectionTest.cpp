// The registry explorer and the hot-plug detector over the emulated bus.
#include "core/ForwardingUsbOs.h"
#include "transport/usb/TestUsbDevice.h"
#include "transport/usb/UsbRegistryKeys.h"

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using ::testing::ElementsAre;
using ::testing::Pair;
using Event = std::pair<OrvaneDeviceID, bool>;

// Two vendors: the confs below accept every product of kVendor but only product 0x0001 of
// kOtherVendor.
constexpr uint16_t kVendor = 0x2345;
constexpr uint16_t kOtherVendor = 0x3456;

// A std::nullopt serial builds a device with no serial string at all, which is different from an
// empty one.
std::shared_ptr<UsbTest::TestUsbDevice> device(uint16_t vid, uint16_t pid,
                                               std::optional<std::u16string> serial) {
    UsbTest::DeviceLayout layout = UsbTest::Layout(vid, pid);
    layout.serial = std::move(serial);
    return std::make_shared<UsbTest::TestUsbDevice>(layout);
}

// Collects the detector's events; waiting is bounded so that a missing event fails the test
// instead of hanging it.
class EventLog {
public:
    // The lambda captures this, so the EventLog must outlive the detector. Each test declares the
    // log before the detector, so the detector is destroyed first.
    OrvaneDeviceDetectorThread::Callback callback() {
        return [this](OrvaneDeviceID id, bool present) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::move(id), present);
            changed_.notify_all();
        };
    }
    // Returns true as soon as at least count events are in, so extra events do not fail the wait.
    // It returns false after 10 seconds.
    bool waitForCount(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return events_.size() >= count; });
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // Mutable so that the const events() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class HotPlugDetectionTest : public ::testing::Test {
protected:
    // Each test gets a freshly installed emulated bus, which TearDown removes.
    void SetUp() override { bus_ = EmulatedBus::install(); }
    void TearDown() override { EmulatedBus::uninstall(); }

    std::shared_ptr<EmulatedBus> bus_;
};

TEST_F(HotPlugDetectionTest, ExplorerListsAcceptedDevicesWithUsableSerials) {
    struct Case {
        const char* name;
        uint16_t vid;
        uint16_t pid;
        std::optional<std::u16string> serial;
        bool listed;
    };
    // The boundary cases show which serials the explorer accepts: a 254-character serial and an
    // empty one are listed, while a 255-character serial, a non-ASCII one and a missing one are
    // not.
    const std::vector<Case> cases = {
        {"accepted", kVendor, 0x0001, u"SN-1", true},
        {"any product of a wildcard vendor", kVendor, 0x7777, u"SN-2", true},
        {"empty serial string", kVendor, 0x0003, u"", true},
        {"no serial string", kVendor, 0x0004, std::nullopt, false},
        {"non-ASCII serial", kVendor, 0x0005, u"SN-\u00e9", false},
        {"254 characters", kVendor, 0x0006, std::u16string(254, u'x'), true},
        {"255 characters", kVendor, 0x0007, std::u16string(255, u'x'), false},
        {"product not accepted", kOtherVendor, 0x0002, u"SN-3", false},
        {"accepted product of the other vendor", kOtherVendor, 0x0001, u"SN-4", true},
    };
    std::vector<OrvaneDeviceID> expected;
    for (const Case& c : cases) {
        bus_->plug(device(c.vid, c.pid, c.serial));
        if (c.listed) {
            // Only listed cases reach this line, and all of them have an ASCII serial, so copying
            // each UTF-16 unit into a char keeps the text.
            std::string serial(c.serial->begin(), c.serial->end());
            expected.push_back({c.vid, c.pid, serial});
        }
    }
    // 0xFFFF as the product accepts any product of kVendor, e.g. 0x7777. kOtherVendor is limited
    // to 0x0001, so its 0x0002 is dropped.
    const OrvaneDeviceConf conf{{kVendor, 0xFFFF}, {kOtherVendor, 0x0001}};
    // Vector equality is order-sensitive, so the explorer must return devices in the order they
    // were plugged.
    EXPECT_EQ(OrvaneDeviceIOKitExplorer::listDevices(conf), expected);
    // An empty conf accepts nothing.
    EXPECT_TRUE(OrvaneDeviceIOKitExplorer::listDevices(OrvaneDeviceConf{}).empty());
    // Listing opens nothing.
    EXPECT_EQ(bus_->counters().opens, 0u);
    EXPECT_EQ(bus_->counters().controlTransfers, 0u);
}

TEST_F(HotPlugDetectionTest, ReportsAttachedDevicesBeforeTheConstructorReturns) {
    const OrvaneDeviceID a{kVendor, 0x0001, "A-1"};
    const OrvaneDeviceID b{kOtherVendor, 0x0001, "B-1"};
    bus_->plug(device(a.vid, a.pid, u"A-1"));
    bus_->plug(device(b.vid, b.pid, u"B-1"));
    bus_->plug(device(kOtherVendor, 0x0002, u"NOT-ACCEPTED"));
    EventLog log;
    std::mutex mutex;
    std::vector<std::thread::id> callers;
    // The wrapper records the calling thread before forwarding. It holds its own copy of the log's
    // callback and captures the rest by reference.
    auto recordCaller = [&, inner = log.callback()](OrvaneDeviceID id, bool present) {
        {
            std::lock_guard lock(mutex);
            callers.push_back(std::this_thread::get_id());
        }
        inner(std::move(id), present);
    };
    auto detector = OrvaneDevice::attachDetachDetectionThread(
        recordCaller, OrvaneDeviceConf{{kVendor, 0xFFFF}, {kOtherVendor, 0x0001}});
    // No waiting: both were reported during construction, on the detector's own thread.
    EXPECT_THAT(log.events(), ElementsAre(Pair(a, true), Pair(b, true)));
    std::lock_guard lock(mutex);
    // Every report came from a thread other than the test's own.
    EXPECT_THAT(callers, ::testing::Each(::testing::Ne(std::this_thread::get_id())));
}

TEST_F(HotPlugDetectionTest, OneRemovalPerArrivalWithTheIdentityOfTheArrival) {
    EventLog log;
    auto detector = OrvaneDevice::attachDetachDetectionThread(log.callback(),
                                                              OrvaneDeviceConf{{kVendor, 0xFFFF}});
    // The bus is empty, so starting the detector reports nothing.
    ASSERT_TRUE(log.events().empty());

    const auto first = bus_->plug(device(kVendor, 0x0010, u"P-10"));
    // Neither a device without serial nor one of another vendor is ever reported; the
    // wildcard product accepts a product the conf does not name.
    const auto noSerial = bus_->plug(device(kVendor, 0x0011, std::nullopt));
    const auto foreign = bus_->plug(device(kOtherVendor, 0x0010, u"F-1"));
    const auto second = bus_->plug(device(kVendor, 0x0012, u"P-12"));
    // Two events: only first and second are accepted devices with serials.
    ASSERT_TRUE(log.waitForCount(2));
    bus_->unplug(noSerial);
    bus_->unplug(foreign);
    bus_->unplug(first);
    // Unplugging noSerial and foreign adds nothing, so the only new event is first's removal,
    // making 3.
    ASSERT_TRUE(log.waitForCount(3));
    // The device comes back with a new serial: a new identity, reported as such.
    auto again = device(kVendor, 0x0010, u"P-10-NEW");
    const auto replugged = bus_->plug(again);
    bus_->unplug(replugged);
    bus_->unplug(second);
    // 6 = two arrivals, first's removal, the new device's arrival and removal, and second's
    // removal.
    ASSERT_TRUE(log.waitForCount(6));

    const OrvaneDeviceID p10{kVendor, 0x0010, "P-10"};
    const OrvaneDeviceID p10new{kVendor, 0x0010, "P-10-NEW"};
    const OrvaneDeviceID p12{kVendor, 0x0012, "P-12"};
    const auto events = log.events();
    EXPECT_THAT(events, ElementsAre(Pair(p10, true), Pair(p12, true), Pair(p10, false),
                                    Pair(p10new, true), Pair(p10new, false), Pair(p12, false)));
}

TEST_F(HotPlugDetectionTest, NothingIsReportedAfterTheDestructor) {
    EventLog log;
    const auto attached = bus_->plug(device(kVendor, 0x0020, u"S-20"));
    {
        auto detector = OrvaneDevice::attachDetachDetectionThread(
            log.callback(), OrvaneDeviceConf{{kVendor, 0xFFFF}});
        // The already attached device was reported once, before construction returned.
        ASSERT_EQ(log.events().size(), 1u);
    }
    // Both changes happen after the detector is gone.
    bus_->unplug(attached);
    bus_->plug(device(kVendor, 0x0021, u"S-21"));
    // A new detector on the same bus sees the change, the destroyed one reported nothing.
    EventLog later;
    auto detector = OrvaneDevice::attachDetachDetectionThread(later.callback(),
                                                              OrvaneDeviceConf{{kVendor, 0xFFFF}});
    // The new detector sees only what is attached now: S-20 was already unplugged.
    EXPECT_THAT(later.events(), ElementsAre(Pair(OrvaneDeviceID{kVendor, 0x0021, "S-21"}, true)));
    EXPECT_THAT(log.events(), ElementsAre(Pair(OrvaneDeviceID{kVendor, 0x0020, "S-20"}, true)));
}

TEST_F(HotPlugDetectionTest, DetectorsStartAndStopWhileDevicesComeAndGo) {
    // Every plug carries its own serial, so an identity stands for one attachment: each is
    // reported at most once present and at most once absent, present first, whenever the
    // detector starts or stops.
    std::atomic<bool> stop{false};
    // Plugs and unplugs devices as fast as it can, each with a fresh serial built from the
    // counter, e.g. n = 12 gives CHURN-12.
    std::thread plugger([&] {
        for (int n = 0; !stop; ++n) {
            std::u16string serial = u"CHURN-";
            for (char c : std::to_string(n)) {
                serial += static_cast<char16_t>(c);
            }
            bus_->unplug(bus_->plug(device(kVendor, 0x0030, serial)));
        }
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EventLog log;
        {
            auto detector = OrvaneDevice::attachDetachDetectionThread(
                log.callback(), OrvaneDeviceConf{{kVendor, 0xFFFF}});
            // Waits up to 10 seconds for two events, then destroys the detector while the churn
            // goes on.
            log.waitForCount(2);
        }
        std::map<std::string, std::vector<bool>> bySerial;
        for (const auto& [id, present] : log.events()) {
            bySerial[id.serialNumber].push_back(present);
        }
        for (const auto& [serial, flags] : bySerial) {
            // Stopping mid-churn may leave an arrival without its removal, but a removal must
            // never come first or be repeated.
            EXPECT_TRUE(flags == std::vector<bool>{true} ||
                        flags == (std::vector<bool>{true, false}))
                << serial;
        }
    }
    // The plugger runs until all 20 rounds are done.
    stop = true;
    plugger.join();
}

TEST_F(HotPlugDetectionTest, EventsOlderThanTheFirstListingAreNotReplayed) {
    // Wraps the currently active USB stack and installs the wrapper, so the detector's monitor
    // comes from the wrapper and receives the queued history.
    auto os = std::make_shared<Testing::ForwardingUsbOs>(Pellix::ActiveUsbOs());
    Pellix::InstallUsbOs(os);
    // A device came and went while the detector was starting; another one is attached now.
    Pellix::PropertyDictionary gone;
    // kVendor is accepted by the conf, so only the no-replay rule keeps GONE out of the events.
    gone.setNumber(Pellix::RegistryKeys::kVendorId, kVendor);
    gone.setNumber(Pellix::RegistryKeys::kProductId, 0x0040);
    gone.setString(Pellix::RegistryKeys::kSerialNumberString, "GONE");
    os->queueHistory({{Pellix::RegistryEvent::Kind::Arrived, {"gone-key", gone}},
                      {Pellix::RegistryEvent::Kind::Removed, {"gone-key", gone}}});
    // Attached before the detector starts, so it is found by the first listing.
    bus_->plug(device(kVendor, 0x0041, u"HERE"));

    EventLog log;
    auto detector = OrvaneDevice::attachDetachDetectionThread(log.callback(),
                                                              OrvaneDeviceConf{{kVendor, 0xFFFF}});
    bus_->plug(device(kVendor, 0x0042, u"LATER"));
    // Two events, HERE from the initial listing and LATER from the monitor; the queued arrival and
    // removal of GONE must not appear between them.
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_THAT(log.events(), ElementsAre(Pair(OrvaneDeviceID{kVendor, 0x0041, "HERE"}, true),
                                          Pair(OrvaneDeviceID{kVendor, 0x0042, "LATER"}, true)));
}

TEST_F(HotPlugDetectionTest, EmptyCallbackIsRefused) {
    // An empty std::function is refused with std::invalid_argument.
    EXPECT_THROW(OrvaneDevice::attachDetachDetectionThread({}, OrvaneDeviceConf{{kVendor, 1}}),
                 std::invalid_argument);
}

} // namespace
