#!/usr/bin/env bash
# Soak: upgrades against fresh simulators, each with faults drawn at
# random (scripts/soak.py says what each run checks). Needs a build with
# kez-iaptool, iap-devsim, the device library and the package resources
# (scripts/build.sh).
#
#   bash scripts/soak.sh [--runs N] [--seed S] [--jobs J] [--budget SECONDS]
#                        [--only RUN] [--keep] [--bound SECONDS]
#
# Ends with "N runs, V violations" and exits 1 on any violation, after each
# violation's reproduction (seed, simulator options, command).
#   KEZ_BUILD_DIR   the build to use (default build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KEZ_BUILD_DIR:-$root/build}"
tool="$build/tools/kez-iaptool"
devsim="$build/devsim/iap-devsim"
package="$build/res/package/res_151.bin"
lib="$build/iap/libmcuprogramiap.so"
for f in "$tool" "$devsim" "$package" "$lib"; do
  if [ ! -e "$f" ]; then
    echo "soak: $f is missing: build first (cmake --build $build --target kez-iaptool" \
      "iap-devsim kez_resource_bins mcuprogramiap)" >&2
    exit 2
  fi
done
exec python3 "$root/scripts/soak.py" --tool "$tool" --devsim "$devsim" --package "$package" \
  --res "$root/res/package" --lib "$lib" "$@"
