#!/usr/bin/env bash
# The library search paths of every program and shared object under a tree:
# no RPATH or RUNPATH entry may be empty (the loader reads it as the current
# directory) or relative other than through $ORIGIN (relative to wherever the
# program is started).
#   check_runpath.sh tree BUILD_DIR
#     every ELF file of the build tree; the programs that link the device
#     library find the build tree's copy.
#   check_runpath.sh install BUILD_DIR WORK_DIR WITH_RUNPATH
#     installs BUILD_DIR under WORK_DIR/prefix and checks what was installed;
#     the installed programs find the installed library through their RUNPATH
#     (WITH_RUNPATH 1) or carry none (0).
set -euo pipefail
mode=${1:?tree or install}
build=${2:?build directory}
readelf=${READELF:-readelf}
bad=0

# Prints every RPATH and RUNPATH entry of a file, one a line (nothing for a
# file without either).
entries() {
  "$readelf" -d "$1" 2>/dev/null | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p' |
    while IFS= read -r path; do
      # An empty value is one empty entry; "a:" ends in one.
      printf '%s\n' "$path" | awk -F: '{ if (NF == 0) print ""; for (i = 1; i <= NF; i++) print $i }'
    done
}

# Checks every ELF program and shared object under $1.
check_tree() {
  local checked=0 file entry
  while IFS= read -r -d '' file; do
    [[ $(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    # Files that other tests are writing at this moment may not parse: skip them.
    "$readelf" -d "$file" >/dev/null 2>&1 || continue
    checked=$((checked + 1))
    local why=""
    while IFS= read -r entry; do
      # shellcheck disable=SC2016  # the loader's own $ORIGIN, literally
      case "$entry" in
        '') why="an empty entry" ;;
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *) why="the relative entry $entry" ;;
      esac
    done < <(entries "$file")
    if [[ -n $why ]]; then
      echo "$file: [$(entries "$file" | paste -sd:)] has $why" >&2
      bad=$((bad + 1))
    fi
  done < <(find "$1" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)
  echo "$1: $checked ELF files checked"
  if (( checked == 0 )); then echo "no ELF file under $1" >&2; bad=$((bad + 1)); fi
}

# Where the loader finds libmcuprogramiap.so.2 for program $1 (ldd).
library_of() {
  env -u LD_LIBRARY_PATH ldd "$1" | sed -n 's/^[[:space:]]*libmcuprogramiap\.so\.2 => \([^ ]*\) .*/\1/p'
}
expect_library() {
  local program=$1 want=$2 got
  got=$(library_of "$program")
  [[ -n $got ]] && got=$(realpath -sm "$got")
  if [[ $got != "$want" ]]; then
    echo "$program loads libmcuprogramiap.so.2 from '${got:-nowhere}', not $want" >&2
    bad=$((bad + 1))
  fi
}

case "$mode" in
  tree)
    check_tree "$build"
    lib=$(cd "$build/iap" && pwd -P)/libmcuprogramiap.so.2
    for program in "$build/tools/kez-iaptool" "$build/app/KEZ_IAPTool"; do
      [[ -f $program ]] && expect_library "$program" "$lib"
    done
    ;;
  install)
    work=${3:?work directory}
    with_runpath=${4:?1 or 0}
    rm -rf "$work"
    mkdir -p "$work"
    prefix=$(cd "$work" && pwd -P)/prefix
    cmake --install "$build" --prefix "$prefix" >"$work/install.log"
    check_tree "$prefix"
    lib=$(find "$prefix" -name libmcuprogramiap.so.2 -print -quit)
    for program in "$prefix/bin/kez-iaptool" "$prefix/bin/KEZ_IAPTool"; do
      [[ -f $program ]] || continue
      if [[ $with_runpath == 1 ]]; then
        expect_library "$program" "$lib"
      elif [[ -n $(entries "$program") ]]; then
        echo "$program carries a RUNPATH" >&2
        bad=$((bad + 1))
      fi
    done
    if [[ $with_runpath == 1 ]] && ! "$prefix/bin/kez-iaptool" --version >/dev/null; then
      echo "the installed kez-iaptool does not start" >&2
      bad=$((bad + 1))
    fi
    # Neither the simulator nor the library needs one.
    for file in "$prefix/bin/iap-devsim" "$lib"; do
      if [[ -f $file && -n $(entries "$file") ]]; then
        echo "$file carries a RUNPATH: $(entries "$file" | paste -sd:)" >&2
        bad=$((bad + 1))
      fi
    done
    ;;
  *)
    echo "usage: check_runpath.sh tree BUILD_DIR | install BUILD_DIR WORK_DIR WITH_RUNPATH" >&2
    exit 2
    ;;
esac
echo "$bad problems"
(( bad == 0 ))
