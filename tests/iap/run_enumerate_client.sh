#!/usr/bin/env bash
# Plays the three devices of enumerate_devices.json with iap-devsim on a fresh
# virtual bus and runs the C enumeration client against it: the whole bus, the
# bus while another program holds the dongle, one port (IAP_PORT), a bus
# directory that is not there, and the library's settings made through its
# interface.
#   run_enumerate_client.sh IAP_DEVSIM CLAIM_HOLDER CLIENT
set -euo pipefail
devsim="$1" holder="$2" client="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

dir="$(mktemp -d /tmp/iape-XXXXXX)"
pids=()
cleanup() {
  touch "$dir/release"
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir "$dir/bus"
"$devsim" --dir "$dir/bus" --config "$here/enumerate_devices.json" >"$dir/devsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^ready' "$dir/devsim.out" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$dir/devsim.out"; echo "iap-devsim exited early"; exit 1; }
  sleep 0.1
done
grep -q '^ready' "$dir/devsim.out" || { cat "$dir/devsim.out"; echo "iap-devsim did not get ready"; exit 1; }

export IAP_VHID_DIR="$dir/bus"
IAP_PORT= "$client" all
IAP_PORT=2-1 "$client" port 2-1

# Another program's link on the dongle (0x25 = 37, 0x1234:0x5680).
"$holder" 0x25 0x1234 0x5680 "$dir/release" >"$dir/holder.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^search' "$dir/holder.out" 2>/dev/null && break
  sleep 0.1
done
read -r _ found _ outcome _ holderpid <"$dir/holder.out" || true
[ "${found:-0}" = 1 ] || { cat "$dir/holder.out"; echo "the holder found no dongle"; exit 1; }
IAP_PORT= "$client" all "$holderpid"

IAP_VHID_DIR="$dir/missing" "$client" nobus
IAP_VHID_DIR="$dir/missing" IAP_PORT=9-9 IAP_TRACE="$dir/env-trace.log" \
  "$client" settings "$dir/bus" "$dir/missing" "$dir/env-trace.log" "$dir/trace.log"
