#!/usr/bin/env bash
# Cross-builds McuProgramIAP.dll, kez-iaptool.exe and the Windows tests
# (Release) into build-windows/ (or $KEZ_WINDOWS_BUILD_DIR) with mingw-w64.
# The packer that makes the embedded resources runs on this machine, so a
# native kez-pack is built first in build-windows/host-tools/.
# Extra arguments go to the Windows configure step.
# With KEZ_SIGN_CERT and KEZ_SIGN_KEY (PEM files: the code-signing
# certificate, chain included, and its unencrypted key) the release's DLL and
# programs carry an Authenticode signature; KEZ_SIGN_TIMESTAMP (a timestamp
# server's URL) countersigns it, so it outlives the certificate.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
build="${KEZ_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="${KEZ_JOBS:-$(nproc)}"

bash "$root/scripts/setup.sh"

# What only this machine can make: the packer, and the window's artwork (its
# generator needs Qt).
host="$build/host-tools"
cmake -S "$root" -B "$host" -DCMAKE_BUILD_TYPE=Release -DKEZ_BUILD_TESTS=OFF -DKEZ_BUILD_APP=ON \
  -DKEZ_BUILD_MAN=OFF >/dev/null
cmake --build "$host" -j "$jobs" --target kez-pack kez_art_files
host_args=(-DKEZ_HOST_PACKER="$host/tools/kez-pack" -DKEZ_HOST_ART_DIR="$host/res/art/art")

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  "${host_args[@]}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
if [ ! -f "$build/app/KEZ_IAPTool.exe" ]; then
  echo "build-windows: KEZ_IAPTool.exe was not built" >&2
  exit 1
fi

# The release zip: the DLL, its import library and headers, the program and
# a short README, in dist/.
version="$(sed -n 's/^project(KEZ_IAPTool VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
name="KEZ_IAPTool-$version-win64"
dist="$root/dist"
stage="$dist/$name"
rm -rf "$stage" "$dist/$name.zip"
mkdir -p "$stage/include"
cp "$build/bin/McuProgramIAP.dll" "$build/bin/kez-iaptool.exe" "$stage/"
# The window, where the tree has one.
if [ -f "$build/app/KEZ_IAPTool.exe" ]; then cp "$build/app/KEZ_IAPTool.exe" "$stage/"; fi
cp "$build/iap/McuProgramIAP.lib" "$stage/"
cp "$root/iap/include/McuProgramIAP.h" "$root/iap/include/McuProgramIAPExt.h" "$stage/include/"
# Windows line ends for the text a Windows user opens.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$root/res/windows/README.txt" >"$stage/README.txt"
x86_64-w64-mingw32-strip "$stage"/*.dll "$stage"/*.exe
# Signed after stripping: any later change to a file voids its signature.
if [ -n "${KEZ_SIGN_CERT:-}" ] || [ -n "${KEZ_SIGN_KEY:-}" ]; then
  if [ ! -f "${KEZ_SIGN_CERT:-}" ] || [ ! -f "${KEZ_SIGN_KEY:-}" ]; then
    echo "build-windows: KEZ_SIGN_CERT and KEZ_SIGN_KEY must both name PEM files" >&2
    exit 1
  fi
  ts=()
  if [ -n "${KEZ_SIGN_TIMESTAMP:-}" ]; then ts=(-ts "$KEZ_SIGN_TIMESTAMP"); fi
  for f in "$stage"/*.dll "$stage"/*.exe; do
    osslsigncode sign -certs "$KEZ_SIGN_CERT" -key "$KEZ_SIGN_KEY" -h sha256 \
      -n "KEZ_IAPTool" "${ts[@]}" -in "$f" -out "$f.signed" >/dev/null
    mv "$f.signed" "$f"
    echo "build-windows: signed $(basename "$f")"
  done
fi
(cd "$dist" && rm -f "$name.zip" && zip -q -X -r "$name.zip" "$name")
echo "build-windows: $dist/$name.zip"
