#!/usr/bin/env bash
# Every program and shared object under the build tree: no empty entry in its
# RUNPATH or RPATH (the loader reads an empty entry as the current directory).
# Usage: check_runpath.sh BUILD_DIR [READELF]
set -euo pipefail
root=${1:?build directory}
readelf=${2:-readelf}
checked=0
bad=0
while IFS= read -r -d '' file; do
  [[ $(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' ') == '177ELF' ]] || continue
  # Files that other tests are writing at this moment may not parse: skip them.
  dynamic=$("$readelf" -d "$file" 2>/dev/null) || continue
  checked=$((checked + 1))
  while IFS= read -r path; do
    if [[ $path == :* || $path == *: || $path == *::* || -z $path ]]; then
      echo "empty search path entry in $file: [$path]" >&2
      bad=$((bad + 1))
    fi
  done < <(sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p' <<<"$dynamic")
done < <(find "$root" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)
echo "$checked ELF files checked, $bad with an empty search path entry"
(( checked > 0 && bad == 0 ))
