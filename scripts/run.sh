#!/usr/bin/env bash
# Sets up the machine, builds VexaAPI and runs vexactl with the given arguments.
#   scripts/run.sh --emulate VexaDelta2@2.3 --simulated list
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
# The same flags as scripts/test.sh, so that both share build/ without rebuilding.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" --target vexactl
exec ./build/tools/vexactl/vexactl "$@"
