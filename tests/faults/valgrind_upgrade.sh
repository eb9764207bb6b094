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

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/devsim.sh"
dir="$(mktemp -d /tmp/kezv-XXXXXX)"
cleanup() {
  devsim_stop || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir "$dir/bus"
devsim_start "$dir/devsim.out" "$devsim" --dir "$dir/bus" --package "$package" --pair primary || exit 1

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
grep -q "The upgrade is complete" "$dir/tool.out" || { echo "the upgrade did not succeed"; exit 1; }
grep -q "ERROR SUMMARY: 0 errors" "$dir/valgrind.log" || { cat "$dir/valgrind.log"; exit 1; }
echo "no memory errors, no definite leaks"
