// Key lookups and polling on a catalogue of the size the largest models have (~1,600
// fields over a few dozen messages).

#include <VexaAPI/VexaAPI.h>

#include "session/FakeDeviceBackend.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace ORV;

// 40 messages of 40 four-byte 'u' fields, 1,600 in all. Each message is 160 bytes, with offsets 0,
// 4, …, 156. Full keys join the message key and the field key, as in "/message3/group3/field3".
struct LargeCatalogue {
    static constexpr int messageCount = 40;
    static constexpr int fieldsPerMessage = 40;

    LargeCatalogue() {
        for (int m = 0; m < messageCount; ++m) {
            PackedStructView view;
            // emplace_back on a deque never moves existing elements, so views into earlier strings
            // stay valid as more are added.
            view.key = text.emplace_back("/message" + std::to_string(m));
            view.messageId = static_cast<uint8_t>(m);
            view.readable = true;
            view.writable = true;
            view.apiMajorVersion = 2;
            view.size = 4 * fieldsPerMessage;
            view.tick = true;
            for (int f = 0; f < fieldsPerMessage; ++f) {
                PackedStructView::Field field;
                field.key = text.emplace_back("/group" + std::to_string(f % 4) + "/field" +
                                              std::to_string(f));
                field.offset = static_cast<uint16_t>(4 * f);
                field.size = 4;
                field.type = "u";
                view.fields.push_back(field);
                // keys follows message order and then field order, so index 40·m + f names field f
                // of message m.
                keys.push_back(std::string(view.key) + std::string(field.key));
            }
            views.push_back(std::move(view));
        }
    }

    std::deque<std::string> text; // stable storage for the views' string views
    std::vector<PackedStructView> views;
    std::vector<std::string> keys;
};

const LargeCatalogue& catalogue() {
    static const LargeCatalogue c;
    return c;
}

void BM_GetParamByKey(benchmark::State& state) {
    const auto& c = catalogue();
    // Each benchmark builds its own session over the shared views.
    SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{2, 0}, c.views));
    // The last field of the last message: the worst case for a scan.
    const std::string& key = c.keys.back();
    for (auto _ : state) {
        auto param = session.getParam(key);
        benchmark::DoNotOptimize(param);
    }
    state.counters["fields"] = static_cast<double>(c.keys.size());
}
BENCHMARK(BM_GetParamByKey);

void BM_GetParamAndValueEveryKey(benchmark::State& state) {
    const auto& c = catalogue();
    SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{2, 0}, c.views));
    for (auto _ : state) {
        for (const auto& key : c.keys) {
            auto value = session.getParam(key).get();
            benchmark::DoNotOptimize(value);
        }
    }
    // Items are iterations times 1,600 keys.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.keys.size()));
}
BENCHMARK(BM_GetParamAndValueEveryKey);

void BM_LookupMsg(benchmark::State& state) {
    const auto& c = catalogue();
    // Uses Impl directly, without the SessionAPI wrapper.
    SessionAPI::Impl session({2, 0}, c.views);
    const std::string& key = c.keys.back();
    for (auto _ : state)
        benchmark::DoNotOptimize(session.lookupMsg(key));
}
BENCHMARK(BM_LookupMsg);

// One poll of every message through a device object and an in-memory backend, with one
// edited field to merge and write back.
void BM_Tick(benchmark::State& state) {
    const auto& c = catalogue();
    Fakes::FakeDevice dev(c.views, {2, 0});
    SessionAPI session(std::make_unique<SessionAPI::Impl>(OrvaneDeviceVersionPair{2, 0}, c.views));
    auto& impl = session.impl();
    // Runs once, before the loop, so its cost is not timed.
    impl.init_tick(*dev.device);
    // Index 800 is field 0 of message 20: "/message20/group0/field0".
    const auto param = session.getParam(c.keys[c.keys.size() / 2]);
    uint32_t value = 0;
    for (auto _ : state) {
        // A new value each pass, so every tick has a changed field to merge.
        param.set(++value);
        impl.tick(*dev.device);
    }
    state.counters["messages"] = LargeCatalogue::messageCount;
}
BENCHMARK(BM_Tick);

void BM_SessionConstruction(benchmark::State& state) {
    const auto& c = catalogue();
    for (auto _ : state) {
        SessionAPI::Impl session({2, 0}, c.views);
        // Each pass builds and destroys a whole Impl from the 40 views.
        benchmark::DoNotOptimize(session.messages.data());
    }
}
BENCHMARK(BM_SessionConstruction);

} // namespace
