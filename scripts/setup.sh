#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Does nothing when they are all present. Run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  libudev-dev libcli11-dev nlohmann-json3-dev libssl-dev openssl
  fonts-wqy-microhei
  binutils python3 xvfb xauth
  umockdev libumockdev-dev libglib2.0-dev
  clang libclang-rt-14-dev valgrind
  # the formatting check (scripts/ci_format.sh)
  clang-format
  ccache
  # the hardening check of what we ship (hardening-check)
  devscripts
  # packaging: man pages, desktop entry and metainfo checks, Debian packages
  help2man desktop-file-utils appstream lintian dpkg-dev fakeroot man-db file
  # Windows: the cross toolchain, Wine to run what it builds, window checks
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 zip xdotool x11-utils imagemagick
  # Authenticode signatures on the release's DLL and programs
  osslsigncode
  # GoogleTest sources, built by the cross toolchain for the Windows tests
  googletest
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet.
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
