#!/usr/bin/env bash
# Sets up the machine, builds, and runs one upgrade against simulated devices:
# iap-devsim plays the device the embedded package looks for, on a private
# virtual HID bus, so no real keyboard is touched. The window runs when a
# display is available, the command line otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
bash "$root/scripts/setup.sh"
build="${KEZ_BUILD_DIR:-$root/build}"
# Only what this script runs: the tests take far longer to build.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${KEZ_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
targets=(kez-iaptool iap-devsim)
# The window only when there is a display to show it on (and Qt to build it).
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  available="$(cmake --build "$build" --target help 2>/dev/null || true)"
  if grep -q '\bKEZ_IAPTool\b' <<<"$available"; then targets+=(KEZ_IAPTool); fi
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
# Under sudo the build folder stays the invoking user's, so a later build
# without sudo can still write to it.
if [[ -n "${SUDO_UID:-}" && -n "${SUDO_GID:-}" ]]; then
  chown -R "$SUDO_UID:$SUDO_GID" "$build"
fi

source "$root/scripts/lib/devsim.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/kez-run.XXXXXX")"
cleanup() {
  devsim_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

devsim_start "$work/sim.out" "$build/devsim/iap-devsim" --dir "$work/bus" \
  --package "$build/res/package/res_151.bin" --pair primary || exit 1

export IAP_VHID_DIR="$work/bus"
status=0
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$build/app/KEZ_IAPTool" ]]; then
  "$build/app/KEZ_IAPTool" || status=$?
else
  "$build/tools/kez-iaptool" upgrade || status=$?
fi
exit "$status"
