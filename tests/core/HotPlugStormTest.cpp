// A hot-plug storm: thousands of arrivals and removals of the family's devices (both
// generations, devices in DFU mode among them) on the emulated bus, while two host threads
// each refresh a manager of their own and tick the devices it opened, and a hot-plug
// detector reports what it sees. Afterwards: every arrival was followed by exactly one
// removal, no callback came once the detector was gone, no list held one device twice, and
// the bus keeps no listener behind (leaks show under AddressSanitizer).
#include "transport/usb/emulation/EmulatedBus.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using DeviceList = std::list<std::shared_ptr<OrvaneDevice>>;

constexpr int kStormSteps = 4000;

std::string Name(const OrvaneDeviceID& id) {
    return std::to_string(id.vid) + ":" + std::to_string(id.pid) + ":" + id.serialNumber;
}

// What the detector reported, per identity, in order; and whether it spoke too late.
struct DetectorRecord {
    std::mutex mutex;
    std::map<std::string, std::string> sequence; // '+' arrival, '-' removal
    std::atomic<bool> detectorGone{false};
    std::atomic<int> lateCallbacks{0};
    std::atomic<int> events{0};
};

// A host thread: refreshes its own manager and ticks what it opened until told to stop.
struct Host {
    std::atomic<int> refreshes{0};
    std::atomic<int> ticks{0};
    std::atomic<int> duplicates{0};
    std::string failure; // an unexpected exception, if any

    void run(const std::atomic<bool>& stop) {
        OrvaneDeviceManager manager(vexaFamilySet());
        DeviceList list;
        try {
            while (!stop.load()) {
                std::vector<OrvaneDeviceID> added, removed;
                manager.refresh(list, added, removed);
                ++refreshes;
                std::set<std::string> seen;
                for (const auto& device : list) {
                    if (!seen.insert(Name(device->deviceId())).second) {
                        ++duplicates;
                    }
                    try {
                        device->tick(false);
                        ++ticks;
                    } catch (const Exceptions::USBBackendException&) {
                        // unplugged meanwhile
                    } catch (const std::runtime_error&) {
                        // in DFU mode: no tick
                    }
                }
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
};

// The storm makes the hosts' opens fail by the thousand, each logged as an error: they go
// nowhere here. Setting the logger on this thread also builds spdlog's registry before the
// hosts start; built on first use inside the uninstrumented spdlog library, its guard would
// be invisible to ThreadSanitizer.
class QuietLog {
public:
    QuietLog() : previous_(spdlog::default_logger()) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "storm", std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
    ~QuietLog() { spdlog::set_default_logger(previous_); }

private:
    std::shared_ptr<spdlog::logger> previous_;
};

TEST(HotPlugStormTest, EveryRemovalOnceNoLateCallbackNoDeviceTwice) {
    const QuietLog quiet;
    auto bus = EmulatedBus::install();
    struct Member {
        std::shared_ptr<EmulatedUsbDevice> device;
        std::optional<EmulatedBus::DeviceId> id;
    };
    std::vector<Member> pool;
    const std::pair<const char*, EmulatedDeviceMode> kinds[] = {
        {"VexaDelta2", EmulatedDeviceMode::Application},
        {"VexaZeta", EmulatedDeviceMode::Application},
        {"VexaBeta", EmulatedDeviceMode::Application},
        {"VexaGamma", EmulatedDeviceMode::Application},
        {"VexaDelta2", EmulatedDeviceMode::Dfu},
        {"VexaBeta", EmulatedDeviceMode::Dfu},
    };
    uint32_t port = 1;
    for (int copy = 0; copy < 2; ++copy) {
        for (const auto& [model, mode] : kinds) {
            pool.push_back(
                {makeEmulatedVexaDevice(model, std::nullopt, 0x01000000 | (port++ << 20), mode),
                 {}});
        }
    }

    auto record = std::make_shared<DetectorRecord>();
    auto detector = OrvaneDevice::attachDetachDetectionThread(
        [record](OrvaneDeviceID id, bool present) {
            if (record->detectorGone.load()) {
                ++record->lateCallbacks;
            }
            std::lock_guard lock(record->mutex);
            record->sequence[Name(id)] += present ? '+' : '-';
            ++record->events;
        },
        vexaFamilySet());
    ASSERT_TRUE(detector);

    std::atomic<bool> stop{false};
    Host first, second;
    std::thread firstHost([&] { first.run(stop); });
    std::thread secondHost([&] { second.run(stop); });

    std::mt19937 random(1212);
    int plugs = 0;
    int unplugs = 0;
    for (int step = 0; step < kStormSteps; ++step) {
        auto& member = pool[random() % pool.size()];
        if (member.id) {
            ASSERT_TRUE(bus->unplug(*member.id));
            member.id.reset();
            ++unplugs;
        } else {
            member.id = bus->plug(member.device);
            ++plugs;
        }
        if (step % 64 == 0) {
            std::this_thread::yield(); // let the hosts in now and then
        }
    }
    for (auto& member : pool) {
        if (member.id) {
            bus->unplug(*member.id);
            ++unplugs;
        }
    }
    stop = true;
    firstHost.join();
    secondHost.join();
    EXPECT_EQ(first.failure, "");
    EXPECT_EQ(second.failure, "");
    EXPECT_EQ(first.duplicates.load() + second.duplicates.load(), 0);
    EXPECT_GT(first.refreshes.load() + second.refreshes.load(), 0);
    ::testing::Test::RecordProperty("refreshes", first.refreshes.load() + second.refreshes.load());
    ::testing::Test::RecordProperty("ticks", first.ticks.load() + second.ticks.load());
    ::testing::Test::RecordProperty("plugs", plugs);
    ASSERT_EQ(plugs, unplugs);

    // Every plug is one arrival and every unplug one removal; wait until all are in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (record->events.load() < plugs + unplugs && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    detector.reset();
    record->detectorGone = true;
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->events.load(), plugs + unplugs);
        EXPECT_EQ(record->sequence.size(), pool.size());
        for (const auto& [identity, sequence] : record->sequence) {
            SCOPED_TRACE(identity);
            ASSERT_FALSE(sequence.empty());
            for (size_t i = 0; i < sequence.size(); ++i) {
                ASSERT_EQ(sequence[i], i % 2 == 0 ? '+' : '-')
                    << "at event " << i << " of " << sequence;
            }
            EXPECT_EQ(sequence.size() % 2, 0u) << "an arrival without its removal";
        }
    }

    // The detector is gone: more plugging reaches nobody, and the bus keeps no listener.
    for (int i = 0; i < 20; ++i) {
        const auto id = bus->plug(pool[i % pool.size()].device);
        bus->unplug(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(record->lateCallbacks.load(), 0);
    EXPECT_EQ(bus->impl()->monitorCount(), 0u);
    EmulatedBus::uninstall();
}

} // namespace
