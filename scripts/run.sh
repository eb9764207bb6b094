#!/usr/bin/env bash
# Sets up the machine, builds, and runs the tool's main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${KEZ_BUILD_DIR:-$root/build}"
"$build/tools/kez-iaptool" --version
