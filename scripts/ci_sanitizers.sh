#!/usr/bin/env bash
# The test suite under the sanitizers:
#   1. every test, built with the address and undefined-behaviour sanitizers
#      (any report ends the test with a failure);
#   2. the tests that run threads (upgrade worker, progress counter,
#      simulator, library transport; CTest label "threaded"), built with the
#      thread sanitizer (the window's are left to the first run: see below).
# Build trees: $KEZ_CI_BUILD_PREFIX-asan and -tsan (default build-ci-* in the
# checkout). KEZ_CI_SKIP_TSAN=1 or KEZ_CI_SKIP_ASAN=1 leaves a half out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
prefix="${KEZ_CI_BUILD_PREFIX:-$root/build-ci}"
jobs="$(nproc)"

bash "$root/scripts/setup.sh"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

# -O1 keeps the sanitized tests quick without the compile time of -O2;
# -g1 (line tables and functions) is all the sanitizers' stack traces use,
# and much cheaper to build than full debug information. The benchmarks
# are never run here.
configure() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DKEZ_BUILD_BENCH=OFF \
    "$@" >/dev/null
}

now() { date +%s; }
status=0

if [ "${KEZ_CI_SKIP_ASAN:-0}" != 1 ]; then
  asan="$prefix-asan"
  start=$(now)
  echo "== sanitizers: building every test with address,undefined in $asan"
  configure "$asan" -DKEZ_SANITIZE=address,undefined -DKEZ_BUILD_APP=ON
  cmake --build "$asan" -j "$jobs"
  echo "== sanitizers: build took $(( $(now) - start )) s"
  start=$(now)
  echo "== sanitizers: running every test under address,undefined"
  if (cd "$asan" &&
      QT_QPA_PLATFORM=offscreen \
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --output-on-failure -j "$jobs" --timeout 900); then
    echo "== sanitizers: address,undefined passed ($(( $(now) - start )) s)"
  else
    echo "== sanitizers: address,undefined FAILED ($(( $(now) - start )) s)"
    status=1
  fi
fi

if [ "${KEZ_CI_SKIP_TSAN:-0}" != 1 ]; then
  tsan="$prefix-tsan"
  start=$(now)
  echo "== sanitizers: building the threaded tests with thread in $tsan"
  # Without the window: Qt is not built with the thread sanitizer, so the
  # hand-over between the worker and the window's thread (queued calls that
  # Qt synchronises inside its own libraries) is invisible to it and every
  # window test reports races that are not there. The window's threaded
  # tests run under the address sanitizer above instead.
  configure "$tsan" -DKEZ_SANITIZE=thread -DKEZ_BUILD_APP=OFF
  threaded_targets=(upgrade_tests iap_core_test iap_commands_test iap_search_test
                    iap_program_test iap_threads_test iap_claim_test devsim_simulator_test devsim_notice_test
                    devsim_program_test iap-devsim)
  if [ -f "$root/tests/faults/CMakeLists.txt" ]; then threaded_targets+=(device_faults_tests); fi
  cmake --build "$tsan" -j "$jobs" --target "${threaded_targets[@]}"
  echo "== sanitizers: build took $(( $(now) - start )) s"
  start=$(now)
  echo "== sanitizers: running the threaded tests under thread"
  if (cd "$tsan" &&
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
      ctest --output-on-failure -j "$jobs" --timeout 900 -L threaded); then
    echo "== sanitizers: thread passed ($(( $(now) - start )) s)"
  else
    echo "== sanitizers: thread FAILED ($(( $(now) - start )) s)"
    status=1
  fi
fi

exit "$status"
