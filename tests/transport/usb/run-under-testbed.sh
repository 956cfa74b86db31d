#!/bin/sh
# Runs a test program under umockdev's preload. AddressSanitizer wants to come first in the
# library list; the preload comes before it here, which is harmless for these tests.
#   run-under-testbed.sh [--preload LIBRARY] PROGRAM [ARGUMENT...]
# --preload also loads LIBRARY (the testbed's node access preload) into the program.
if [ "$1" = "--preload" ]; then
    export LD_PRELOAD="$2${LD_PRELOAD:+:$LD_PRELOAD}"
    shift 2
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
