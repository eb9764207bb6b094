#!/bin/bash
# Builds the Windows backend's unit test with the mingw-w64 cross compiler and
# runs it under Wine, without the project's Windows CMake build. Builds
# googletest from /usr/src/googletest once into the output folder.
#   tests/windows/build-and-run.sh [OUTDIR] [gtest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-${TMPDIR:-/tmp}/kez-iap-windows-test}
shift || true
cxx="x86_64-w64-mingw32-g++-posix"
command -v ccache >/dev/null && cxx="ccache $cxx"
flags="-std=c++20 -O1 -Wall -Wextra"
gt=/usr/src/googletest/googletest
mkdir -p "$out"
if [ ! -f "$out/libgtest.a" ]; then
  $cxx $flags -w -I$gt/include -I$gt -c $gt/src/gtest-all.cc -o "$out/gtest-all.o"
  $cxx $flags -w -I$gt/include -c $gt/src/gtest_main.cc -o "$out/gtest_main.o"
  x86_64-w64-mingw32-ar rcs "$out/libgtest.a" "$out/gtest-all.o" "$out/gtest_main.o"
fi
# The library core, with the backend the tests pin in place of the default.
cat > "$out/no_default_backend.cpp" <<'CPP'
#include "platform/hid_backend.h"
std::unique_ptr<iap::HidBackend> iap::CreateDefaultBackend() { return nullptr; }
CPP
defs=(-DKEZ_TOOL_IDENT_TEXT='"KEZ@BOOT"' -DKEZ_CUSTOMER_IDENT_TEXT='"KEZ@IAP"')
objs=()
for src in "$root"/iap/platform/windows/*.cpp "$root"/iap/platform/winsock/*.cpp "$root"/iap/core/*.cpp "$root"/package/hex_to_bin.cpp \
    "$out/no_default_backend.cpp" "$root"/tests/windows/windows_backend_test.cpp \
    "$root"/tests/windows/windows_search_test.cpp; do
  obj="$out/$(basename "${src%.cpp}").o"
  $cxx $flags "${defs[@]}" -I"$root" -I"$root/iap/include" -I"$root/iap/platform" -I"$root/iap" \
    -I"$root/tests/windows" -I$gt/include -c "$src" -o "$obj"
  objs+=("$obj")
done
$cxx -static -o "$out/windows_backend_test.exe" "${objs[@]}" "$out/libgtest.a" \
  -lsetupapi -lhid -lcfgmgr32 -lws2_32
prefix=$(mktemp -d)
# The server outlives the program by a few seconds; it goes before its prefix.
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
WINEPREFIX="$prefix" WINEDEBUG=-all timeout 300 wine "$out/windows_backend_test.exe" "$@"
