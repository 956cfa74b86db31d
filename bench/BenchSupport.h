#pragma once

// Side-by-side measurement for the benchmarks of this folder: every figure is the ratio of
// our code to a baseline timed in the same process, pass for pass. The machine is shared
// with other builds, so passes alternate (baseline first on even iterations, ours first on
// odd ones) and the figure is the median of the per-pair ratios, which shrugs off a pass
// that a compiler job on the other core happened to slow down.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace VexaBench {

// Heap allocations (operator new) made by the whole process so far, the library included;
// counted by AllocationCounting.cpp, which every benchmark program links.
uint64_t allocationCount();

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

template <typename F> double timeNs(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count();
}

// Runs `baseline` and `ours` once per benchmark iteration each, in alternating order, and
// reports: ratio (median of ours/baseline per iteration), ours_ns and baseline_ns (median
// time of one pass divided by `itemsPerPass`), and ours_allocs (allocations per item in
// our pass).
template <typename Baseline, typename Ours>
void compare(benchmark::State& state, double itemsPerPass, Baseline&& baseline, Ours&& ours) {
    std::vector<double> ratios, oursNs, baseNs;
    uint64_t allocations = 0;
    uint64_t passes = 0;
    bool oursFirst = false;
    for (auto _ : state) {
        double b = 0, o = 0;
        const auto runOurs = [&] {
            const uint64_t before = allocationCount();
            o = timeNs(ours);
            allocations += allocationCount() - before;
        };
        if (oursFirst) {
            runOurs();
            b = timeNs(baseline);
        } else {
            b = timeNs(baseline);
            runOurs();
        }
        oursFirst = !oursFirst;
        ++passes;
        ratios.push_back(o / b);
        oursNs.push_back(o / itemsPerPass);
        baseNs.push_back(b / itemsPerPass);
    }
    state.counters["ratio"] = median(ratios);
    state.counters["ours_ns"] = median(oursNs);
    state.counters["baseline_ns"] = median(baseNs);
    state.counters["ours_allocs"] =
        passes == 0 ? 0.0 : double(allocations) / (double(passes) * itemsPerPass);
}

} // namespace VexaBench
