#!/usr/bin/env bash
# The repository on its own: clones this checkout into an empty temporary
# folder (nothing beside the clone), configures it there, builds the tests
# that read data files and runs them. Proves that every file those tests read
# is in the repository. The clone gets this checkout's uncommitted changes to
# tracked files, never its untracked files: a file that was never added to
# the repository fails here as it would for anyone who clones it.
#
#   KEZ_FRESH_CLONE_TARGETS  the test programs to build and run, all their
#                            tests (default native_unit_test: the descriptor
#                            data, the udev rules from the package description)
#
# Every step is bounded; the whole run takes a configure and a small build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
read -r -a targets <<<"${KEZ_FRESH_CLONE_TARGETS:-native_unit_test}"

parent="$(mktemp -d "${TMPDIR:-/tmp}/kez-clone-XXXXXX")"
trap 'rm -rf "$parent"' EXIT
clone="$parent/KEZ_IAPTool"
build="$clone/build"
start=$(date +%s)

timeout 300 git clone --quiet --no-hardlinks "$root" "$clone"
if ! git -C "$root" diff --quiet HEAD; then
  git -C "$root" diff --binary HEAD | git -C "$clone" apply --whitespace=nowarn
  echo "fresh-clone: $(git -C "$root" rev-parse --short HEAD) with the uncommitted changes to tracked files"
else
  echo "fresh-clone: $(git -C "$root" rev-parse --short HEAD)"
fi

# Nothing in the project may name a path beside the checkout (the test run
# below cannot reach every script that might).
if git -C "$clone" grep -n -E '[.][.]/shared|shared/test[d]ata' -- ':!*.md'; then
  echo "fresh-clone: the lines above read beside the checkout" >&2
  exit 1
fi

# The shared compiler cache hits when paths are taken relative to the clone,
# as they are for builds in the usual place.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$parent"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
timeout 300 cmake -S "$clone" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_BUILD_APP=OFF \
  "${launcher[@]}" >/dev/null
timeout 900 cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
for target in "${targets[@]}"; do
  program="$(find "$build" -type f -perm -u+x -name "$target" | head -1)"
  [ -n "$program" ] || { echo "fresh-clone: $target was not built" >&2; exit 1; }
  # From a folder of its own: nothing it reads may come from where it runs.
  (cd "$parent" && timeout 300 "$program" --gtest_brief=1)
done
echo "fresh-clone: passed in $(( $(date +%s) - start )) s"
