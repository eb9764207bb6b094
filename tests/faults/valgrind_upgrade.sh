#!/usr/bin/env bash
# The whole upgrade of the embedded sample package by kez-iaptool, run under
# valgrind against iap-devsim on a private virtual bus. Fails on any memory
# error, on a definite leak, and on an upgrade that does not succeed.
#
#   valgrind_upgrade.sh VALGRIND KEZ_IAPTOOL IAP_DEVSIM PACKAGE_151
set -euo pipefail
valgrind="$1"
tool="$2"
devsim="$3"
package="$4"

dir="$(mktemp -d /tmp/kezv-XXXXXX)"
simpid=""
cleanup() {
  if [ -n "$simpid" ] && kill -0 "$simpid" 2>/dev/null; then
    kill -TERM "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir "$dir/bus"
"$devsim" --dir "$dir/bus" --package "$package" --pair primary > "$dir/devsim.out" 2>&1 &
simpid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$dir/devsim.out" 2>/dev/null && break
  kill -0 "$simpid" 2>/dev/null || { cat "$dir/devsim.out"; echo "iap-devsim exited early"; exit 1; }
  sleep 0.1
done
grep -q '^ready' "$dir/devsim.out" || { echo "iap-devsim did not get ready"; exit 1; }

status=0
start=$(date +%s)
IAP_VHID_DIR="$dir/bus" LC_ALL=C LANG=C "$valgrind" --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite --log-file="$dir/valgrind.log" \
  "$tool" upgrade > "$dir/tool.out" 2> "$dir/tool.err" || status=$?
echo "kez-iaptool upgrade under valgrind: exit $status after $(( $(date +%s) - start )) s"
cat "$dir/tool.out" "$dir/tool.err"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|All heap blocks" "$dir/valgrind.log" || true

if [ "$status" -ne 0 ]; then
  cat "$dir/valgrind.log"
  exit 1
fi
grep -q "Upgrade successful" "$dir/tool.out" || { echo "the upgrade did not succeed"; exit 1; }
grep -q "ERROR SUMMARY: 0 errors" "$dir/valgrind.log" || { cat "$dir/valgrind.log"; exit 1; }
echo "no memory errors, no definite leaks"
