#!/bin/sh
# Builds the benchmark programs of bench/README.md in BUILD_DIR (default build-bench,
# configured Release with -DVEXAAPI_BUILD_BENCH=ON if needed) and runs them one after the
# other, each figure a median over repetitions. Extra arguments go to every program, e.g.
#   bench/run.sh build-bench --benchmark_filter=GetParam
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
[ $# -gt 0 ] && shift
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DVEXAAPI_BUILD_BENCH=ON -DVEXAAPI_BUILD_TESTS=OFF
fi
cmake --build "$build" -j2 --target vexa_bench_figures
for program in bench_param_access bench_device bench_load bench_firmware; do
    "$build/bench/$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_min_time=0.2 "$@"
done
# Our DFU engine against dfu-util on a umockdev testbed: needs umockdev's preload.
if [ -x "$build/bench/bench_dfu_testbed" ]; then
    umockdev-wrapper "$build/bench/bench_dfu_testbed" --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true "$@"
fi
