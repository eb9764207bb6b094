#!/usr/bin/env bash
# Checks the Windows binaries with objdump -p: McuProgramIAP.dll exports
# exactly the 23 functions of McuProgramIAP.h and the IapExt_* extensions of
# McuProgramIAPExt.h, undecorated; the DLL and every program import only
# system DLLs (the programs also the library's own DLL), none of them one a
# planted copy could stand in for; kez-iaptool.exe has
# its version resource and manifest.
#   check_pe.sh BIN_DIR
set -euo pipefail
bin="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
include="$here/../../iap/include"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
status=0

expected="$( { grep -o 'McuProgramIAP_[A-Za-z0-9_]*(' "$include/McuProgramIAP.h"
               grep -o 'IapExt_[A-Za-z0-9_]*(' "$include/McuProgramIAPExt.h"; } | tr -d '(' | LC_ALL=C sort -u)"
# The export name table: "[ n] Name" lines after "[Ordinal/Name Pointer] Table".
actual="$("$objdump" -p "$bin/McuProgramIAP.dll" \
  | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*/\1/p' | LC_ALL=C sort -u)"
if [ "$actual" != "$expected" ]; then
  echo "McuProgramIAP.dll exports differ from the C interface:"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
else
  echo "McuProgramIAP.dll: $(echo "$actual" | wc -l) exports, exactly the C interface and its extensions"
fi

# Load-time imports are known DLLs only (the loader maps those from the
# system's own section, whatever lies beside the program), ntdll and the API
# sets; msvcrt is the system C runtime mingw-w64 programs use. Not comctl32,
# setupapi, hid, cfgmgr32, uxtheme, version or bcrypt: a planted copy beside the
# program would be loaded, so the programs load them from System32 (or, for
# comctl32, through the window's manifest) when they need them.
system='kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|ws2_32|msvcrt|ntdll|shlwapi|imm32|psapi|rpcrt4|sechost|combase|shcore|nsi|normaliz|wldap32|api-ms-win-[a-z0-9-]*'
check_imports() {
  local file="$1" allowed="$2"
  local dlls bad
  dlls="$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
  if [ -z "$dlls" ]; then
    echo "$(basename "$file"): no import table found"
    status=1
    return
  fi
  bad="$(echo "$dlls" | grep -Ev "^($allowed)\.dll$" || true)"
  if [ -n "$bad" ]; then
    echo "$(basename "$file") imports DLLs at load time that are not known DLLs: $(echo $bad)"
    status=1
  else
    echo "$(basename "$file"): imports only $(echo $dlls)"
  fi
}
check_imports "$bin/McuProgramIAP.dll" "$system"

# kez-iaptool.exe carries its version resource and its manifest.
exe="$bin/kez-iaptool.exe"
if [ "$(strings -el "$exe" | grep -A1 -x 'FileVersion' | tail -1)" = "2.0.1.0" ] &&
   grep -aq 'requestedExecutionLevel level="asInvoker"' "$exe" &&
   grep -aq '<dpiAware' "$exe"; then
  echo "kez-iaptool.exe: version resource 2.0.1.0, manifest asInvoker and DPI-aware"
else
  echo "kez-iaptool.exe: version resource or manifest missing"
  status=1
fi
for exe in "$bin"/*.exe; do
  check_imports "$exe" "$system|mcuprogramiap"
done
# The command-line programs take their arguments in UTF-16 (wmain): the C
# runtime's wide start-up, never the narrow one that goes through the ANSI
# code page.
for exe in "$bin/kez-iaptool.exe" "$bin/kez-pack.exe"; do
  [ -f "$exe" ] || continue
  calls="$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*[0-9a-f]*[[:space:]]*[0-9]*[[:space:]]*\(__[a-z]*getmainargs\)$/\1/p' | sort -u)"
  if [ "$calls" = "__wgetmainargs" ]; then
    echo "$(basename "$exe"): wide arguments (__wgetmainargs)"
  else
    echo "$(basename "$exe"): arguments through ${calls:-an unknown start-up}, not __wgetmainargs"
    status=1
  fi
done
# The window, built beside bin/ where the tree has one: its manifest names
# the common controls' side-by-side assembly and per-monitor (v2) awareness.
window="$bin/../app/KEZ_IAPTool.exe"
if [ -f "$window" ]; then
  check_imports "$window" "$system|mcuprogramiap"
  if grep -aq 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$window" &&
     grep -aq '>PerMonitorV2, PerMonitor<' "$window"; then
    echo "KEZ_IAPTool.exe: manifest with Common Controls 6 and per-monitor v2"
  else
    echo "KEZ_IAPTool.exe: manifest lacks the Common Controls 6 dependency or per-monitor v2"
    status=1
  fi
fi
exit "$status"
