#!/usr/bin/env bash
# Lists the shared object's exported functions and compares them with the 23
# names of the C interface plus the extensions declared in McuProgramIAPExt.h.
set -euo pipefail
so="$1"
expected="McuProgramIAP_CloseDevice
McuProgramIAP_DeleteInfo
McuProgramIAP_End
McuProgramIAP_Erase
McuProgramIAP_GetDevInfo
McuProgramIAP_GetFirmwareCnt
McuProgramIAP_GetFirmwareCnt_KEZ
McuProgramIAP_GetProgress
McuProgramIAP_Program
McuProgramIAP_Restart
McuProgramIAP_SearchDev
McuProgramIAP_SearchDevChipType
McuProgramIAP_SearchDevDe
McuProgramIAP_SearchDevDeGet
McuProgramIAP_SearchDevEnp
McuProgramIAP_SearchDevEx
McuProgramIAP_SetCapacitance
McuProgramIAP_SetChannel
McuProgramIAP_SetDefault
McuProgramIAP_SetDevCHR
McuProgramIAP_SetPower
McuProgramIAP_SetVIDPID
McuProgramIAP_Verify"
ext_header="$(dirname "${BASH_SOURCE[0]}")/../../iap/include/McuProgramIAPExt.h"
extensions="$(grep -o 'IapExt_[A-Za-z0-9_]*(' "$ext_header" | tr -d '(' | sort -u)"
expected="$(printf '%s\n%s\n' "$expected" "$extensions" | sort -u)"
# Every defined dynamic symbol, whatever its kind (functions, data, weak).
actual="$(nm -D --defined-only "$so" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u)"
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the C interface:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "23 exported functions and $(echo "$extensions" | wc -l) extensions, nothing else"
