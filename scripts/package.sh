#!/usr/bin/env bash
# Builds the Debian packages into dist/:
#   kez-iaptool, libmcuprogramiap2, libmcuprogramiap-dev, iap-devsim
# A Release build of the installed programs only (no tests) in build-package/
# (or $KEZ_PACKAGE_BUILD_DIR); the machine is set up first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KEZ_PACKAGE_BUILD_DIR:-$root/build-package}"
dist="$root/dist"

bash "$root/scripts/setup.sh"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

# Installed under /usr, the programs find the library on the loader's
# standard path: no RUNPATH in a Debian package.
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKEZ_INSTALL_RPATH=OFF \
  -DKEZ_BUILD_TESTS=OFF \
  -DKEZ_BUILD_APP=ON \
  -DCPACK_PACKAGE_DIRECTORY="$dist" >/dev/null
cmake --build "$build" -j "$(nproc)"

mkdir -p "$dist"
rm -f "$dist"/*.deb
(cd "$build" && cpack -G DEB)
rm -rf "$dist/_CPack_Packages"
ls -l "$dist"/*.deb
