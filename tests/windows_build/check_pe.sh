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

# Windows' own DLLs; msvcrt is the system C runtime mingw-w64 programs use.
# Not setupapi, hid, cfgmgr32 or bcrypt: they are not known DLLs, so a planted
# copy beside the program would be loaded; the library loads the first three
# from System32, the bundle code bcrypt.
system='kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|ws2_32|msvcrt|ucrtbase|ntdll|version|shlwapi|api-ms-win-[a-z0-9-]*'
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
    echo "$(basename "$file") imports DLLs Windows does not bring: $(echo $bad)"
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
# The window, built beside bin/ where the tree has one.
if [ -f "$bin/../app/KEZ_IAPTool.exe" ]; then
  check_imports "$bin/../app/KEZ_IAPTool.exe" "$system|mcuprogramiap"
fi
exit "$status"
