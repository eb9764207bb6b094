#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KEZ_BUILD_DIR).
#   KEZ_BUILD_TYPE   CMake build type (default RelWithDebInfo)
#   KEZ_DEBUG_INFO   the debug-information flag of a RelWithDebInfo build
#                    (default -g; CI uses -g1: line tables and function names,
#                    all a backtrace or a sanitizer report needs, for less
#                    compile time)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
build="${KEZ_BUILD_DIR:-$root/build}"
flags=()
if [ -n "${KEZ_DEBUG_INFO:-}" ]; then
  flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $KEZ_DEBUG_INFO -DNDEBUG"
         -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $KEZ_DEBUG_INFO -DNDEBUG")
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${KEZ_BUILD_TYPE:-RelWithDebInfo}" "${flags[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
