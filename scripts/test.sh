#!/usr/bin/env bash
# Sets up the machine, builds VexaAPI and its tests, and runs the whole suite.
#   scripts/test.sh                      normal build in build/ (benchmarks are built too)
#   SANITIZE=address,undefined scripts/test.sh   instrumented build in build-address-undefined/
#   SANITIZE=thread scripts/test.sh      threaded parts under ThreadSanitizer (label "threads")
# Also:
#   STEPS=build or STEPS=test            only set up and build, or only run the tests of a
#                                        build made before (.ci/run overlaps the two)
#   EXCLUDE_LABELS=slow                  leave out the tests whose labels match (ctest -LE)
# The ctest output is also kept in <build dir>/ctest.log.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="${SANITIZE:-}"
build_dir="build${sanitize:+-${sanitize//,/-}}"
jobs="$(nproc)"
steps="${STEPS:-build,test}"
case "$steps" in
  build,test | build | test) ;;
  *)
    echo "STEPS is build, test or build,test, not \"$steps\"" >&2
    exit 2
    ;;
esac

if [[ "$steps" == *build* ]]; then
  ./scripts/setup.sh

  # Benchmarks only need to compile once; sanitizer builds skip them to save time.
  bench=ON
  [ -n "$sanitize" ] && bench=OFF

  # Line-table debug information keeps stack traces readable at a fraction of the compile
  # time of full debug information; sanitizer builds skip optimisation for the same reason.
  if [ -n "$sanitize" ]; then
    build_type=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1")
  else
    build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
  fi

  # Compilations are cached (ccache, keyed by content): paths are taken relative to the
  # checkout so that another clone of the same sources finds them.
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi

  cmake -S . -B "$build_dir" -G Ninja "${build_type[@]}" "${launcher[@]}" \
        -DVEXAAPI_SANITIZE="$sanitize" -DVEXAAPI_BUILD_BENCH="$bench"
  if [ "$sanitize" = "thread" ]; then
    # Only the tests labelled "threads" run under ThreadSanitizer: build just those.
    cmake --build "$build_dir" -j "$jobs" --target vexa_threads_tests
  else
    cmake --build "$build_dir" -j "$jobs"
  fi
fi

[[ "$steps" == *test* ]] || exit 0

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/ThreadSanitizerSuppressions.txt}"

selection=()
[ "$sanitize" = "thread" ] && selection+=(-L threads)
[ -n "${EXCLUDE_LABELS:-}" ] && selection+=(-LE "$EXCLUDE_LABELS")
if [ ${#selection[@]} -gt 0 ]; then
  listed=$(ctest --test-dir "$build_dir" -N "${selection[@]}")
  if ! grep -q 'Test *#' <<<"$listed"; then
    echo "No test matches ${selection[*]}: nothing to run."
    echo "No tests were found" >"$build_dir/ctest.log"
    exit 0
  fi
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 "${selection[@]}" 2>&1 |
  tee "$build_dir/ctest.log"
