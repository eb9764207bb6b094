#!/usr/bin/env bash
# Builds the Debian packages into dist/:
#   kez-iaptool, libmcuprogramiap2, libmcuprogramiap-dev, iap-devsim
# A Release build of the installed programs only (no tests) in build-package/
# (or $KEZ_PACKAGE_BUILD_DIR); the machine is set up first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
build="${KEZ_PACKAGE_BUILD_DIR:-$root/build-package}"
dist="$root/dist"

bash "$root/scripts/setup.sh"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

# Debian's hardening, as dpkg-buildflags hands it to every package; the
# optimisation is the Release build's, and no debug information is made.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
flags() {
  (cd "$root" && dpkg-buildflags --get "$1") |
    sed -E 's/(^| )-(g|O[0-9s]?|Werror=[a-z-]+)( |$)/ /g; s/(^| )-(g|O[0-9s]?)( |$)/ /g'
}
cppflags="$(flags CPPFLAGS)"

# Installed under /usr, the programs find the library on the loader's
# standard path: no RUNPATH in a Debian package.
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$cppflags $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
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
