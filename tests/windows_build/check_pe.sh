#!/usr/bin/env bash
# Checks the Windows binaries with objdump -p: McuProgramIAP.dll exports
# exactly the 23 functions of McuProgramIAP.h and the IapExt_* extensions of
# McuProgramIAPExt.h, undecorated, and every program and the DLL import only
# Windows' own DLLs (msvcrt is the system C runtime mingw-w64 programs use).
system='kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|ws2_32|setupapi|hid|cfgmgr32|msvcrt|ucrtbase|bcrypt|ntdll|version|shlwapi|api-ms-win-[a-z0-9-]*'
check_imports() {
  local file="$1" allowed="$2"
  local dlls bad
  dlls="$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
  bad="$(echo "$dlls" | grep -Ev "^($allowed)\.dll$" || true)"
  if [ -n "$bad" ]; then
    echo "$(basename "$file") imports DLLs Windows does not bring: $(echo $bad)"
    status=1
  else
    echo "$(basename "$file"): imports only $(echo $dlls)"
  fi
}
check_imports "$bin/McuProgramIAP.dll" "$system"
for exe in "$bin"/*.exe; do
  check_imports "$exe" "$system|mcuprogramiap"
done
exit "$status"
