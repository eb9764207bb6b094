#!/usr/bin/env bash
# The exploit mitigations of the programs and libraries we ship, as built.
#   check_hardening.sh FORTIFY CET FILE...
#     FORTIFY 1: the glibc calls with a size known to the compiler go through
#     their checked forms (optimised builds); CET 1: the code carries the
#     indirect-branch landing pads of -fcf-protection.
# Every file must be position independent, with a stack protector, full RELRO
# and immediate binding (hardening-check), and its RELRO and BIND_NOW are read
# back with readelf as well. hardening-check's own CET verdict is left out: it
# asks for the property note, which the C library's start files of Debian 12
# do not carry, so no program linked with them has it.
set -euo pipefail
fortify=${1:?FORTIFY 0 or 1}
cet=${2:?CET 0 or 1}
shift 2
readelf=${READELF:-readelf}
objdump=${OBJDUMP:-objdump}
bad=0

for file in "$@"; do
  options=(--nocfprotection)
  if [[ $fortify != 1 ]]; then options+=(--nofortify); fi
  if ! report=$(hardening-check "${options[@]}" "$file" 2>&1); then
    printf '%s\n' "$report" >&2
    bad=$((bad + 1))
  fi
  if ! "$readelf" -lW "$file" | grep -q 'GNU_RELRO'; then
    echo "$file: no GNU_RELRO segment" >&2
    bad=$((bad + 1))
  fi
  if ! "$readelf" -dW "$file" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bNOW\b|\(FLAGS_1\).*\bNOW\b'; then
    echo "$file: not bound immediately (no BIND_NOW)" >&2
    bad=$((bad + 1))
  fi
  # Counted to the end: grep -q would close the pipe on objdump.
  if [[ $cet == 1 ]] &&
    (($({ "$objdump" -d --no-show-raw-insn "$file" || true; } | grep -c 'endbr64' || true) == 0)); then
    echo "$file: built without -fcf-protection (no endbr64)" >&2
    bad=$((bad + 1))
  fi
done
echo "$# files checked, $bad problems"
exit $((bad > 0))
