// A device that opens but fails its polls: the hub keeps it listed as failing, counts the
// failures and opens it again after a back-off that doubles up to five seconds and starts
// over after a good poll. The hub runs on a clock that moves only when the test says, so
// that each wait is checked to the millisecond without sleeping through it.
#include "tools/vexad/DeviceHub.h"
#include "tools/vexad/EventHub.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace vexad {
namespace {

using namespace std::chrono_literals;

class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

class DeviceHubBackoff : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = ORV::Emulation::EmulatedBus::install();
        delta_ = ORV::Emulation::makeEmulatedVexaDevice(
            "VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3}, 0x01100000);
        bus_->plug(delta_);
        DeviceHub::Options options;
        options.emulated = true;
        options.period = kPeriod;
        options.clock = [this] { return clock_.now(); };
        hub_ = std::make_unique<DeviceHub>(options, events_);
        hub_->start();
        subscription_ = events_.subscribe({false, {}});
    }
    void TearDown() override {
        hub_->stop();
        hub_.reset();
        ORV::Emulation::EmulatedBus::uninstall();
    }

    // Every vendor read from the device stalls from now on (its polls), or none does.
    void breakPolls(bool broken) {
        ORV::Emulation::clearEmulatedFaults(*delta_);
        if (broken) {
            ORV::Emulation::ControlFault fault;
            fault.when.bmRequestType = 0xC1;
            fault.times = std::nullopt;
            ASSERT_TRUE(ORV::Emulation::armEmulatedFault(*delta_, fault));
        }
    }

    // The device as GET /devices shows it; the hub lists exactly one.
    nlohmann::json described() {
        const auto devices = hub_->devices();
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nlohmann::json() : devices.front()->describe();
    }

    // Waits (for the polling threads, not for the clock) until the device's failure count
    // and state are as given.
    bool reaches(unsigned failures, const std::string& state) {
        for (int i = 0; i < 5000; ++i) {
            const auto device = described();
            if (device.value("failures", 0u) == failures && device.value("state", "") == state) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "never " << failures << " failure(s), " << state << ": " << described();
        return false;
    }

    uint64_t reconnects() { return described().value("reconnects", uint64_t{0}); }

    // The device is opened again exactly `delay` after its last failure, not a millisecond
    // sooner.
    void expectReopenedAfter(std::chrono::milliseconds delay) {
        const auto before = reconnects();
        clock_.advance(delay - 1ms);
        hub_->reconcile();
        EXPECT_EQ(reconnects(), before) << "reopened before " << delay.count() << " ms";
        clock_.advance(1ms);
        hub_->reconcile();
        EXPECT_EQ(reconnects(), before + 1) << "not reopened after " << delay.count() << " ms";
    }

    // The device events published so far, in order: "lost", "added", ...
    std::vector<std::string> deviceEvents() {
        while (auto text = subscription_->next(0ms)) {
            if (text->empty()) {
                break;
            }
            for (std::size_t at = text->find("\"type\":\""); at != std::string::npos;
                 at = text->find("\"type\":\"", at + 1)) {
                const auto start = at + 8;
                seen_.push_back(text->substr(start, text->find('"', start) - start));
            }
        }
        return seen_;
    }

    static constexpr std::chrono::milliseconds kPeriod{10};
    ManualClock clock_;
    EventHub events_;
    std::shared_ptr<ORV::Emulation::EmulatedBus> bus_;
    std::shared_ptr<ORV::Emulation::EmulatedUsbDevice> delta_;
    std::unique_ptr<DeviceHub> hub_;
    std::unique_ptr<EventHub::Subscription> subscription_;
    std::vector<std::string> seen_;
};

TEST_F(DeviceHubBackoff, AFailingDeviceIsReopenedAfterADoublingBackOffAndStaysListed) {
    ASSERT_TRUE(reaches(0, "running"));
    breakPolls(true);
    ASSERT_TRUE(reaches(1, "failing"));
    EXPECT_EQ(described()["poll_errors"], 1);
    EXPECT_EQ(reconnects(), 0u);

    // 10 ms (the polling period), doubling with each failure of the run, at most 5 s.
    for (const auto delay :
         {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2560ms, 5000ms, 5000ms}) {
        expectReopenedAfter(delay);
        const auto failures = static_cast<unsigned>(reconnects()) + 1;
        ASSERT_TRUE(reaches(failures, "failing")) << "after " << delay.count() << " ms";
    }
    const auto failing = described();
    EXPECT_EQ(failing["reconnects"], 11);
    EXPECT_GE(failing["poll_errors"], 1);
    EXPECT_LE(failing["poll_errors"], 12);

    // A good poll ends the run, keeps the counters and starts the back-off over.
    breakPolls(false);
    expectReopenedAfter(5000ms);
    ASSERT_TRUE(reaches(0, "running"));
    EXPECT_EQ(described()["reconnects"], 12);
    EXPECT_EQ(described()["poll_errors"], failing["poll_errors"]);
    breakPolls(true);
    ASSERT_TRUE(reaches(1, "failing"));
    expectReopenedAfter(10ms);

    // A "lost" when each run began, an "added" when the device answered again; never
    // "removed": it stayed listed.
    const auto events = deviceEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "lost"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "added"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "removed"), 0);
}

// A failing device that leaves the bus is removed at once, back-off or not.
TEST_F(DeviceHubBackoff, AFailingDeviceThatLeavesIsRemoved) {
    ASSERT_TRUE(reaches(0, "running"));
    breakPolls(true);
    ASSERT_TRUE(reaches(1, "failing"));
    bus_->unplugAll();
    hub_->reconcile();
    EXPECT_TRUE(hub_->devices().empty());
}

} // namespace
} // namespace vexad
