#!/bin/sh
# Runs a test program under umockdev's preload. AddressSanitizer wants to come first in the
# library list; the preload comes before it here, which is harmless for these tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
