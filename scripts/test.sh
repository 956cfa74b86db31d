#!/usr/bin/env bash
# Sets up the machine, builds VexaAPI and its tests, and runs the whole suite.
#   scripts/test.sh                      normal build in build/
#   SANITIZE=address,undefined scripts/test.sh   instrumented build in build-address-undefined/
#   SANITIZE=thread scripts/test.sh      threaded parts under ThreadSanitizer (label "threads")
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

sanitize="${SANITIZE:-}"
build_dir="build${sanitize:+-${sanitize//,/-}}"
jobs="$(nproc)"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVEXAAPI_SANITIZE="$sanitize" -DVEXAAPI_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$jobs"

ctest_args=(--test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300)
if [ "$sanitize" = "thread" ]; then
  ctest_args+=(-L threads)
fi
ctest "${ctest_args[@]}"
