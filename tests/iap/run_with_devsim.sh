#!/usr/bin/env bash
# Starts iap-devsim as its own process on a fresh virtual bus, runs a client
# command against it (with IAP_VHID_DIR set and IMAGE naming a 3,000-byte test
# image), then stops the simulator and checks that its flash holds the image.
#
#   run_with_devsim.sh IAP_DEVSIM -- CLIENT ARGS...   (the text @IMAGE@ in ARGS
#                                                      is replaced by the image path)
set -euo pipefail
devsim="$1"
shift
[ "$1" = "--" ] && shift

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/devsim.sh"
dir="$(mktemp -d /tmp/iapd-XXXXXX)"
cleanup() {
  devsim_stop || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir "$dir/bus" "$dir/dump"
head -c 3000 /dev/urandom > "$dir/image.bin"

devsim_start "$dir/devsim.out" "$devsim" --dir "$dir/bus" --name kbd --vid 0x1234 --pid 0x5678 \
  --chip 0x25 --product "KEZ Keyboard" --dump-flash "$dir/dump" || exit 1

args=()
for a in "$@"; do args+=("${a//@IMAGE@/$dir/image.bin}"); done
IAP_VHID_DIR="$dir/bus" "${args[@]}"

# The simulator writes its flash on the way out; keyboard target 1 was used.
devsim_stop || true
dump="$dir/dump/kbd.1.bin"
[ -f "$dump" ] || { echo "no flash dump"; ls "$dir/dump"; exit 1; }
if ! cmp -s <(tail -c +4097 "$dump" | head -c 3000) "$dir/image.bin"; then
  echo "the simulator's flash does not hold the image at 0x1000"
  exit 1
fi
echo "flash holds the image"
