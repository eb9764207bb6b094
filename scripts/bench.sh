#!/usr/bin/env bash
# Sets up the machine, builds, and runs the benchmarks (bench/README.md): every
# part of kez-bench, or what the arguments choose (--only many, --smoke, ...).
# Minutes, not seconds: the upgrades run against the simulator in real time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${KEZ_BUILD_DIR:-$root/build}"
exec "$build/bench/kez-bench" "$@"
