// Polling must not allocate: every buffer of a session is made at construction. A global
// operator new hook counts allocations while a tick runs.

#include <VexaAPI/VexaAPI.h>

#include "session/ConfigCatalogue.h"
#include "session/FakeDeviceBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace ORV;

long allocationsDuring(const std::function<void()>& work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
}

TEST(SessionAllocation, TicksAllocateNothing) {
    using F = PackedStructView::Field;
    std::vector<PackedStructView> views(TestCatalogue::catalogue().begin(),
                                        TestCatalogue::catalogue().end());
    views.push_back(PackedStructView{
        "/cmd", 2, false, true, 5, 8, true, {F{"/go", 0, 4, "u", {}, {}, "", nullptr}}});
    Fakes::FakeDevice dev(views);
    SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{5, 4}, views));
    auto& impl = session.impl();
    impl.init_tick(*dev.device);

    const auto gain = session.getParam("/config/input_gain");
    const auto go = session.getParam("/cmd/go");
    // The hook must see allocations made inside the library, or the zeros below prove nothing.
    ASSERT_GT(allocationsDuring([&] { (void)session.getParam("/config/input_mute"); }), 0);

    for (int round = 0; round < 3; ++round) {
        dev.slot(0).bytes[1] = static_cast<uint8_t>(round);
        gain.set(static_cast<float>(round + 1));  // an edit to merge and write back
        go.set(static_cast<uint32_t>(round + 1)); // a write-only message to send
        EXPECT_EQ(allocationsDuring([&] { impl.tick(*dev.device); }), 0) << "round " << round;
        EXPECT_EQ(gain.get(), ParamValue(static_cast<float>(round + 1)));
    }
    EXPECT_EQ(dev.slot(0).writes, 3);
    EXPECT_EQ(dev.slot(2).writes, 3);
    EXPECT_EQ(allocationsDuring([&] { impl.init_tick(*dev.device); }), 0);
    EXPECT_EQ(allocationsDuring([&] { impl.finalize_tick(false); }), 0);
    EXPECT_EQ(allocationsDuring([&] { impl.lookupMsg("/config/input_gain"); }), 0);
}

} // namespace
