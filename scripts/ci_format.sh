#!/usr/bin/env bash
# Formatting of the C and C++ files changed since the style last changed: the
# commit that last touched .clang-format also formatted the whole tree, so
# every file changed after it (committed or not, and files not yet added)
# must come out of clang-format unchanged. Without such a commit (a shallow
# clone, or the style not yet committed) every file is checked.
#
#   CLANG_FORMAT  the program to run (default clang-format, Debian's package
#                 of that name: other versions may format differently)
#
# Prints each file that is not formatted and the command that formats it.
# Bounded: each file gets 30 s, the whole check 300 s.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$format" >/dev/null; then
  echo "format: $format not found; install the Debian package clang-format" >&2
  exit 2
fi

# Not the project's own code: fuzzer inputs.
excluded='^fuzz/corpus/'
sources=('*.c' '*.cc' '*.cpp' '*.h')

base="$(git log -1 --format=%H -- .clang-format 2>/dev/null || true)"
if [ -n "$base" ]; then
  changed="$(git diff --name-only --diff-filter=d "$base" -- "${sources[@]}")"
  echo "format: files changed since ${base:0:12} (the last change of .clang-format)"
else
  changed="$(git ls-files -- "${sources[@]}")"
  echo "format: no commit touched .clang-format; checking every file"
fi
untracked="$(git ls-files --others --exclude-standard -- "${sources[@]}")"

files=()
while IFS= read -r f; do
  [ -n "$f" ] && [ -f "$f" ] && files+=("$f")
done < <(printf '%s\n%s\n' "$changed" "$untracked" | grep -vE "$excluded" | sort -u)

echo "format: $("$format" --version | head -n 1); ${#files[@]} file(s)"
deadline=$(( $(date +%s) + 300 ))
bad=()
for f in "${files[@]}"; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "format: gave up after 300 s with files left to check" >&2
    exit 2
  fi
  rc=0
  timeout 30 "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || rc=$?
  if [ "$rc" -eq 124 ]; then
    echo "format: $format took more than 30 s on $f" >&2
    exit 2
  elif [ "$rc" -ne 0 ]; then
    bad+=("$f")
    echo "format: not formatted: $f"
  fi
done

if [ ${#bad[@]} -gt 0 ]; then
  echo "format: ${#bad[@]} file(s) not formatted; to format them:"
  echo "  $format -i ${bad[*]}"
  exit 1
fi
echo "format: all formatted"
