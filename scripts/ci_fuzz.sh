#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address + undefined-behaviour
# sanitizers) and runs each for a while on a copy of its seed corpus.
# Any crash, sanitizer report, broken invariant, time-out or memory blow-up
# fails the run; the input that caused it is kept in the work folder.
#
#   KEZ_CI_BUILD_PREFIX   build trees go to $KEZ_CI_BUILD_PREFIX-fuzz (default build-ci-fuzz)
#   KEZ_FUZZ_SECONDS      time per target (default 60)
#   KEZ_FUZZ_TARGETS      which targets (default all)
#   KEZ_FUZZ_JOBS         how many targets run at once (default: one per core)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
prefix="${KEZ_CI_BUILD_PREFIX:-$root/build-ci}"
build="$prefix-fuzz"
seconds="${KEZ_FUZZ_SECONDS:-60}"
targets=(${KEZ_FUZZ_TARGETS:-hex_to_bin package replies notice_name hid_descriptor hidraw_path cli bundle})
work="$build/runs"

bash "$root/scripts/setup.sh"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

start=$(date +%s)
echo "== fuzz: building ${#targets[@]} targets with clang in $build"
# Line tables are all a crash's stack trace needs, at a fraction of the
# compile time of full debug information.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DKEZ_BUILD_FUZZ=ON \
  -DKEZ_BUILD_APP=OFF -DKEZ_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
echo "== fuzz: build took $(( $(date +%s) - start )) s"

# Real devices' report descriptors join the descriptor parser's seeds (read
# only: libFuzzer adds what it finds to the first corpus folder alone).
descriptors="$root/tests/data/hid-descriptors"

# libFuzzer reports leaks itself; the sanitizers stop at the first error.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

rm -rf "$work"
mkdir -p "$work"

# One target's run; its exit status is left in $work/<target>/status.
fuzz_one() {
  local target="$1"
  local corpus="$work/$target/corpus"
  mkdir -p "$corpus" "$work/$target/artifacts"
  cp "$root/fuzz/corpus/$target/"* "$corpus/"
  local extra=()
  if [ "$target" = hid_descriptor ]; then
    extra+=("$descriptors")
  fi
  # Texts and package heads may be as long as the 2 MiB area they fill;
  # libFuzzer still starts short and grows inputs only as coverage asks.
  case "$target" in
    hex_to_bin) extra+=(-max_len=2097152) ;;
    package) extra+=(-max_len=2097154) ;;
    # The tool's own output (help, tables, messages) would swamp the log;
    # libFuzzer still reports a crash.
    cli) extra+=(-close_fd_mask=3) ;;
  esac
  local rc=0
  "$build/fuzz/fuzz_$target" "$corpus" "${extra[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
    >"$work/$target/log" 2>&1 || rc=$?
  echo "$rc" >"$work/$target/status"
}

# Each fuzzer is one process on one core: as many run side by side as
# there are cores, each still for its full time.
parallel="${KEZ_FUZZ_JOBS:-$(nproc)}"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "== fuzz: $target for ${seconds} s"
  fuzz_one "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  corpus="$work/$target/corpus"
  log="$work/$target/log"
  if [ "$(cat "$work/$target/status" 2>/dev/null)" = 0 ]; then
    runs=$(awk '/^stat::number_of_executed_units:/ {print $2; exit}' "$log")
    rate=$(awk '/^stat::average_exec_per_sec:/ {print $2; exit}' "$log")
    cov=$(awk '/^#[0-9]+[[:space:]]+DONE/ {for (i = 1; i < NF; i++) if ($i == "cov:") c = $(i + 1)} END {print c}' "$log")
    echo "== fuzz: $target passed: ${runs:-?} runs, ${rate:-?}/s, coverage ${cov:-?} edges, corpus $(ls "$corpus" | wc -l) inputs"
  else
    status=1
    echo "== fuzz: $target FAILED; last lines of $log:"
    tail -n 60 "$log"
    ls -l "$work/$target/artifacts/" || true
  fi
done

exit "$status"
