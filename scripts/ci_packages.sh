#!/usr/bin/env bash
# CI stage: builds the Debian packages, checks them with lintian, installs
# them into this machine with apt-get and tries them from outside the build
# tree as a user would:
#   - kez-iaptool --version from PATH (and the other programs' --version);
#   - a C program built once with pkg-config and once through the CMake
#     package programs and verifies an image on iap-devsim from its package;
#   - every installed program and library resolves all its libraries, the
#     programs that use the device library load the installed one, and none
#     carries a RUNPATH;
#   - desktop entry, metainfo, man pages, icons and udev rules in place;
#   - apt-get purge of all four packages leaves none of their files behind.
# Needs root (or sudo). The machine is left without the packages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
dist="$root/dist"
packages=(kez-iaptool libmcuprogramiap2 libmcuprogramiap-dev iap-devsim)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

fail() { echo "ci_packages: FAILED: $*" >&2; exit 1; }
step() { echo "== packages: $*"; }

purge() {
  local present=()
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then present+=("$p"); fi
  done
  if [ ${#present[@]} -gt 0 ]; then
    $SUDO apt-get purge -y -q "${present[@]}" >/dev/null
  fi
}

work="$(mktemp -d /tmp/kez-packages-XXXXXX)"
cleanup() {
  purge || true
  rm -rf "$work"
}
trap cleanup EXIT

step "building"
bash "$root/scripts/package.sh"
debs=()
for p in "${packages[@]}"; do
  f=("$dist/${p}"_*_amd64.deb)
  [ -f "${f[0]}" ] || fail "no package $p in $dist"
  debs+=("${f[0]}")
done

step "lintian"
# Errors fail the stage; the warnings that are kept are listed in docs/building.md.
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian reports errors"

step "installing"
purge
# Minimal images leave man pages out of every package (dpkg path-exclude);
# these are part of what is checked.
$SUDO apt-get install -y -q --no-install-recommends \
  -o DPkg::Options::=--path-include=/usr/share/man/man1/* "${debs[@]}" >/dev/null

# Everything each package installed, to check after the purge.
for p in "${packages[@]}"; do dpkg -L "$p" > "$work/$p.list"; done

cd "$work"
hash -r

step "programs from PATH"
[ "$(command -v kez-iaptool)" = /usr/bin/kez-iaptool ] || fail "kez-iaptool is not /usr/bin/kez-iaptool"
kez-iaptool --version
kez-iaptool --version | grep -q "2\.0\.1\.0" || fail "kez-iaptool --version"
KEZ_IAPTool --version | grep -q "2\.0\.1\.0" || fail "KEZ_IAPTool --version"
iap-devsim --version | grep -q "2\.0\.1\.0" || fail "iap-devsim --version"

step "C program through pkg-config"
cp "$root/tests/install/install_client.c" "$root/tests/install/CMakeLists.txt" "$work/"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o client_pc install_client.c $(pkg-config --cflags --libs mcuprogramiap)
bash "$root/tests/iap/run_with_devsim.sh" "$(command -v iap-devsim)" -- \
  "$work/client_pc" 0x1234 0x5678 0x25 @IMAGE@

step "C program through find_package(mcuprogramiap)"
cmake -S "$work" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
bash "$root/tests/iap/run_with_devsim.sh" "$(command -v iap-devsim)" -- \
  "$work/build/install_client" 0x1234 0x5678 0x25 @IMAGE@

step "libraries of the installed programs"
installed_lib=/usr/lib/x86_64-linux-gnu/libmcuprogramiap.so.2
[ -e "$installed_lib" ] || fail "$installed_lib missing"
readelf -d "$installed_lib" | grep 'SONAME.*\[libmcuprogramiap\.so\.2\]' >/dev/null || fail "SONAME"
elves=()
while read -r f; do
  if [ -f "$f" ] && [ ! -L "$f" ] && file -b "$f" | grep -q '^ELF'; then elves+=("$f"); fi
done < <(cat "$work"/*.list)
[ ${#elves[@]} -ge 4 ] || fail "only ${#elves[@]} ELF files installed"
for f in "${elves[@]}" "$work/client_pc" "$work/build/install_client"; do
  out="$(ldd "$f")"
  if grep -q "not found" <<<"$out"; then echo "$out"; fail "$f: a library is not found"; fi
  if readelf -d "$f" | grep -Eq 'RUNPATH|RPATH'; then fail "$f carries a RUNPATH"; fi
done
# With a merged /usr the loader may name it through /lib.
for f in /usr/bin/kez-iaptool /usr/bin/KEZ_IAPTool "$work/client_pc" "$work/build/install_client"; do
  loaded="$(ldd "$f" | sed -n 's/^[[:space:]]*libmcuprogramiap\.so\.2 => \([^ ]*\) .*/\1/p')"
  if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$(readlink -f "$installed_lib")" ]; then
    ldd "$f"; fail "$f does not load $installed_lib"
  fi
  echo "$f: libmcuprogramiap.so.2 => $loaded"
done

step "desktop entry, metainfo, icons, udev rules, man pages"
desktop-file-validate /usr/share/applications/KEZ_IAPTool.desktop
appstreamcli validate --no-net /usr/share/metainfo/*KEZ_IAPTool.metainfo.xml
for size in 16 32 48 64 128 256; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/KEZ_IAPTool.png
  file -b "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon"
done
[ -f /usr/lib/udev/rules.d/70-kez-iaptool.rules ] || fail "udev rules missing"
for page in kez-iaptool KEZ_IAPTool iap-devsim; do
  man -w "$page" || fail "no man page $page"
done
man -P cat kez-iaptool 2>/dev/null | grep "IAP_VHID_DIR" >/dev/null || fail "kez-iaptool(1) lacks the environment"

step "purge"
purge
for p in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed" || fail "$p still installed"
done
left=0
while read -r f; do
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    # A directory may stay when another package or other files still use it.
    if [ -z "$(ls -A "$f")" ] && ! dpkg-query -S "$f" >/dev/null 2>&1; then
      echo "left behind: $f/"; left=1
    fi
  elif [ -e "$f" ] || [ -L "$f" ]; then
    echo "left behind: $f"; left=1
  fi
done < <(cat "$work"/*.list | sort -u)
[ "$left" -eq 0 ] || fail "purge left files behind"
step "passed"
