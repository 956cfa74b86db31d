#!/bin/sh
# Runs a test program under umockdev's preload. AddressSanitizer wants to come first in the
# library list; the preload comes before it here, which is harmless for these tests.
#   run-under-testbed.sh [--preload LIBRARY] PROGRAM [ARGUMENT...]
# --preload puts LIBRARY (the testbed's node access preload) in front of umockdev's: it
# must see a program's open() before umockdev's, which calls the C library directly.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
if [ "$1" = "--preload" ]; then
    library="$2"
    shift 2
    exec env LD_PRELOAD="$library:libumockdev-preload.so.0${LD_PRELOAD:+:$LD_PRELOAD}" "$@"
fi
exec umockdev-wrapper "$@"
