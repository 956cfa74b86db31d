#pragma once

#include "firmware/qddfu/ScriptedDfuDevice.h"
#include "firmware/qddfu/SubstituteLibrary.h"
#include "support/Clock.h"

#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/QDDFUBackend.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QdTest {

// A manual clock that also remembers every sleep, so that a test can tell which waits a
// download made and in what order.
class RecordingClock final : public ORV::Support::Clock {
public:
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleepFor(Duration duration) override {
        std::function<void(Duration)> hook;
        {
            std::lock_guard lock(mutex_);
            now_ += duration;
            sleeps_.push_back(duration);
            hook = onSleep_;
        }
        if (hook) {
            hook(duration);
        }
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // Time that passes while someone else waits (the DFU library's own polls): the clock
    // moves on without a sleep being recorded.
    void pass(Duration duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }
    // Called after every sleep, on the sleeping thread.
    void onSleep(std::function<void(Duration)> hook) {
        std::lock_guard lock(mutex_);
        onSleep_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    TimePoint now_{};
    std::vector<Duration> sleeps_;
    std::function<void(Duration)> onSleep_;
};

constexpr uint16_t kVid = 0x1A2B;
constexpr uint16_t kAppPid = 0x0010;
constexpr uint16_t kDfuPid = 0x0011;

// The substitute library's waits: time passes on the test's clock, so emulated devices that
// time their bwPollTimeout by it see the wait.
inline void passOnProcessClock(uint32_t ms) {
    const auto clock = ORV::Support::processClock();
    if (auto* recording = dynamic_cast<RecordingClock*>(clock.get())) {
        recording->pass(std::chrono::milliseconds(ms));
    } else {
        clock->sleepFor(std::chrono::milliseconds(ms));
    }
}

// An emulated bus, a recording clock and the substitute library, reset for every test; at
// the end no handle of the library may be left open.
class QDDFUBackendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ORV::Support::installProcessClock(clock);
        bus = ORV::Emulation::EmulatedBus::install();
        library.reset();
        library.setSleep(&passOnProcessClock);
        ASSERT_TRUE(ORV::QDDFUBackend::libraryUsable());
    }

    void TearDown() override {
        EXPECT_EQ(library.openHandles(), 0u) << "handles of the DFU library left open";
        bus->unplugAll();
        ORV::Emulation::EmulatedBus::uninstall();
        ORV::Support::installProcessClock(nullptr);
    }

    std::shared_ptr<ScriptedDfuDevice> plug(const std::u16string& serial, bool inDfu = false) {
        ScriptedDfuLayout layout;
        layout.serial = serial;
        layout.startInDfu = inDfu;
        layout.location = 0x01100000 + (++plugged_ << 16);
        return ScriptedDfuDevice::plug(bus, layout);
    }

    static ORV::OrvaneDeviceID appId(const std::string& serial) { return {kVid, kAppPid, serial}; }
    static ORV::OrvaneDeviceID dfuId(const std::string& serial) { return {kVid, kDfuPid, serial}; }

    static std::vector<uint8_t> image(size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        return bytes;
    }

    // The lines of the library's call log that start with one of `prefixes`.
    std::vector<std::string> calls(std::initializer_list<const char*> prefixes) {
        std::vector<std::string> out;
        for (const auto& line : library.callLog()) {
            if (std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const char* p) { return line.rfind(p, 0) == 0; })) {
                out.push_back(line);
            }
        }
        return out;
    }

    const ORV::OrvaneDeviceConf conf{{kVid, kAppPid}, {kVid, kDfuPid}};
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    std::shared_ptr<ORV::Emulation::EmulatedBus> bus;
    SubstituteLibrary library;
    ORV::QDDFUBackend backend;

private:
    uint32_t plugged_ = 0;
};

} // namespace QdTest
