#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a host gets from it: the
# exported symbols and their linkage, a program built through find_package(VexaAPI) and one
# built through pkg-config, and the installed tool.
#   InstalledPackageTest.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR CXX [EXTRA_CXX_FLAGS]
set -euo pipefail

build_dir=$1
consumer_src=$2
work=$3
cxx=$4
extra_flags=${5:-}

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"

libdir=$(dirname "$(find "$prefix" -name 'libVexaAPI.so' -print -quit)")
[ -n "$libdir" ] || fail "libVexaAPI.so was not installed"
[ -f "$libdir/libVexaAPI.so.0.5.10" ] || fail "libVexaAPI.so.0.5.10 missing"
[ -L "$libdir/libVexaAPI.so.0" ] || fail "libVexaAPI.so.0 link missing"
readelf -d "$libdir/libVexaAPI.so" | grep -q 'Library soname: \[libVexaAPI.so.0\]' ||
  fail "SONAME is not libVexaAPI.so.0"
[ -f "$prefix/include/VexaAPI/VexaAPI.h" ] || fail "umbrella header missing"
[ -f "$libdir/pkgconfig/vexaapi.pc" ] || fail "vexaapi.pc missing"
[ -f "$libdir/cmake/VexaAPI/VexaAPIConfig.cmake" ] || fail "CMake package missing"
[ -f "$prefix/lib/udev/rules.d/70-vexaapi.rules" ] || fail "udev rule missing"
[ -x "$prefix/bin/vexactl" ] || fail "vexactl missing"
[ -f "$prefix/share/fwupd/quirks.d/vexaapi.quirk" ] || fail "fwupd quirk file missing"

# Exported names: plain C names except the verbosity getter, which keeps C++ linkage.
symbols=$(nm -D --defined-only "$libdir/libVexaAPI.so" | awk '{print $3}')
for name in vexaapi_getVersion vexaapi_getVersionAsStr vexaapi_isVersionCompatible \
            vexaapi_dependencyCheck vexaapi_setVerbosityLevel _Z25vexaapi_getVerbosityLevelv; do
  grep -qx "$name" <<<"$symbols" || fail "symbol $name is not exported"
done
for name in DFU_GetApiVersion DFU_CheckApiVersion DFU_EnumerateDevices DFU_GetDeviceCount \
            DFU_GetDeviceProperties DFU_LoadFirmwareImageFromBuffer DFU_LoadFirmwareImageFromFile \
            DFU_GetFirmwareImageSize DFU_UnloadFirmwareImage DFU_GetFirmwareImage DFU_StartDownload \
            DFU_StartUpload DFU_StartRevertToFactoryImage DFU_GetStatus DFU_EndProc; do
  grep -qx "$name" <<<"$symbols" || fail "symbol $name is not exported under its plain name"
done
! grep -qx vexaapi_getVerbosityLevel <<<"$symbols" || fail "vexaapi_getVerbosityLevel is plain"
# Hidden by default: internal helpers must not leak out.
! grep -q 'PxTraceLogContext' <<<"$symbols" || fail "internal trace symbols are exported"

# A host through find_package.
cmake -S "$consumer_src" -B "$work/cmake-consumer" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$extra_flags" >"$work/consumer-configure.log" ||
  { cat "$work/consumer-configure.log"; fail "find_package(VexaAPI) consumer does not configure"; }
cmake --build "$work/cmake-consumer" >"$work/consumer-build.log" ||
  { cat "$work/consumer-build.log"; fail "find_package(VexaAPI) consumer does not build"; }
"$work/cmake-consumer/consumer" || fail "find_package(VexaAPI) consumer"

# A host through pkg-config.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs vexaapi)
# shellcheck disable=SC2086
"$cxx" $extra_flags "$consumer_src/main.cpp" -o "$work/pc-consumer" $flags ||
  fail "pkg-config consumer does not build"
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" || fail "pkg-config consumer"

# The installed tool finds its library without help.
out=$("$prefix/bin/vexactl" version) || fail "vexactl version"
grep -q '^VexaAPI 0.5.10$' <<<"$out" || fail "vexactl version prints: $out"
grep -q '^dependency check: 2 ' <<<"$out" || fail "vexactl version prints: $out"

echo "installed package: ok"
