#!/usr/bin/env bash
# ctest's emulator for the Windows build's test programs: runs one under Wine,
# bounded, in the prefix and environment the caller prepared
# (scripts/ci_windows.sh: WINEPREFIX, WINEDEBUG, no display).
set -u
exec timeout -k 10 "${KEZ_WINE_TEST_TIMEOUT:-300}" wine "$@"
