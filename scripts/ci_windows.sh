#!/usr/bin/env bash
# The Windows stage of CI: cross-builds with scripts/build-windows.sh and runs
# what it built under Wine, in a fresh prefix, with no display:
#   - the unit tests of the Windows build (package, HEX conversion, engine
#     with the scripted library, library core over a scripted backend, the
#     virtual bus over TCP, the Windows HID backend over a scripted Win32
#     table);
#   - objdump -p: the DLL's exports, and only Windows' own DLLs imported;
#   - hid.dll and bcrypt.dll planted beside the programs are not loaded;
#   - differential tests: kez-iaptool.exe gives the Linux build's results for
#     hex2bin, pack and inspect (output files byte for byte; printed text with
#     the line ends each system uses);
#   - kez-iaptool.exe list through the native backend;
#   - the C client and `kez-iaptool.exe upgrade` against the Linux iap-devsim
#     over TCP; the upgrade's flash dump equals the Linux build's;
#   - the library's view of the bus (IapExt_EnumerateInterfaces) from C over
#     TCP, and `kez-iaptool.exe list` printing what the Linux build prints;
#   - the bench against `iap-devsim --tcp --count 4`: --all upgrades all four
#     (each flash holds the images) with --record writing a line per device,
#     an interrupt mid-run leaves each target whole or named with its
#     recovery command, --watch upgrades devices as they appear.
# Every wait is bounded. Exits non-zero when any check failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/ccache.sh
source "$root/scripts/lib/ccache.sh"
cd "$root"
win="${KEZ_WINDOWS_BUILD_DIR:-$root/build-windows}"
linux="${KEZ_BUILD_DIR:-$root/build}"
testdata="$root/tests/data"
jobs="${KEZ_JOBS:-$(nproc)}"

# A throwaway self-signed code-signing certificate: the release build signs
# its DLL and programs with it, and the signatures are checked against it.
signdir="$(mktemp -d /tmp/kez-sign-XXXXXX)"
trap 'rm -rf "$signdir"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KEZ_IAPTool test signing" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$signdir/key.pem" -out "$signdir/cert.pem" >/dev/null 2>&1 \
  || { echo "windows: making the test signing certificate failed"; exit 1; }
KEZ_SIGN_CERT="$signdir/cert.pem" KEZ_SIGN_KEY="$signdir/key.pem" KEZ_JOBS="$jobs" \
  bash scripts/build-windows.sh || { echo "windows: the cross build failed"; exit 1; }
bin="$win/bin"
version="$(sed -n 's/^project(KEZ_IAPTool VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
stage="$root/dist/KEZ_IAPTool-$version-win64"

# The Linux programs the comparisons and the simulator need (the tests stage
# builds them; a lone run of this stage builds just these).
if [ ! -f "$linux/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
cmake --build "$linux" -j "$jobs" --target iap-devsim kez-iaptool >/dev/null \
  || { echo "windows: building the Linux iap-devsim and kez-iaptool failed"; exit 1; }
devsim="$linux/devsim/iap-devsim"
linux_tool="$linux/tools/kez-iaptool"
package="$linux/res/package/res_151.bin"

source "$root/scripts/lib/devsim.sh"
work="$(mktemp -d /tmp/kez-wine-XXXXXX)"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs in a fresh prefix; no display at all.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  devsim_stop
  timeout 30 wineserver -k >/dev/null 2>&1
  rm -rf "$work" "$signdir"
}
trap cleanup EXIT

status=0
pass() { echo "PASS $1"; }
fail() { echo "FAIL $1"; status=1; }
# Runs a Windows program, at most $1 seconds.
wrun() { local limit="$1"; shift; timeout -k 10 "$limit" wine "$@"; }

echo "== wine prefix"
timeout -k 10 300 wineboot --init >/dev/null 2>&1 || { echo "FAIL wineboot"; exit 1; }
timeout 60 wineserver -w

echo "== unit tests"
# The build's own list: one ctest test per Windows test program, each run
# under Wine in this prefix (tests/windows_build/wine_run.sh).
if ctest --test-dir "$win" --output-on-failure --timeout 600 >"$work/ctest.log" 2>&1; then
  pass "ctest under Wine ($(grep -o '[0-9]*% tests passed.*' "$work/ctest.log"))"
else
  tail -80 "$work/ctest.log"
  fail "ctest under Wine"
fi
grep -E '^ *[0-9]+/[0-9]+ Test' "$work/ctest.log"

echo "== binaries"
if bash tests/windows_build/check_pe.sh "$bin"; then pass "exports and imports"; else fail "exports and imports"; fi

echo "== Authenticode signatures of the release"
signed=("$stage/McuProgramIAP.dll" "$stage/kez-iaptool.exe" "$stage/KEZ_IAPTool.exe")
for f in "${signed[@]}"; do
  if osslsigncode verify -CAfile "$signdir/cert.pem" -in "$f" >"$work/verify.out" 2>&1; then
    pass "signature of $(basename "$f")"
  else
    tail -5 "$work/verify.out"
    fail "signature of $(basename "$f")"
  fi
done
# The zip holds the signed files.
if python3 -m zipfile -e "$root/dist/KEZ_IAPTool-$version-win64.zip" "$work/zipped" \
  && cmp -s "$work/zipped/KEZ_IAPTool-$version-win64/kez-iaptool.exe" "$stage/kez-iaptool.exe"; then
  pass "the zip holds the signed program"
else
  fail "the zip does not hold the signed program"
fi

echo "== differential tests against the Linux build"
# Runs one subcommand with both builds, each in a folder of its own, with the
# same relative paths on both command lines (so that printed paths match, and
# no argument starts with "/", which Windows programs may take for an
# option): input files are copied to in/, and @OUT@ names the output file.
same() {
  local label="$1"
  shift
  local d="$work/diff"
  rm -rf "$d"
  mkdir -p "$d/in" "$d/lin" "$d/win"
  local args=() a
  for a in "$@"; do
    if [ "$a" = "@OUT@" ]; then
      args+=("out.bin")
    elif [[ "$a" == /* ]] && [ -f "$a" ]; then
      # A package description names its image beside it.
      case "$a" in *.json) cp "$(dirname "$a")"/* "$d/in/" 2>/dev/null ;; esac
      cp "$a" "$d/in/"
      args+=("../in/$(basename "$a")")
    else
      args+=("$a")
    fi
  done
  local lrc wrc
  (cd "$d/lin" && LC_ALL=C timeout 60 "$linux_tool" "${args[@]}" >"$d/lin.out" 2>/dev/null)
  lrc=$?
  (cd "$d/win" && wrun 60 "$bin/kez-iaptool.exe" "${args[@]}" >"$d/win.out" 2>/dev/null)
  wrc=$?
  local why=""
  [ "$lrc" = "$wrc" ] || why="exit $lrc vs $wrc"
  # Windows writes text to a console or pipe with CR LF line ends.
  cmp -s "$d/lin.out" <(tr -d '\r' <"$d/win.out") || why="$why; printed text differs"
  if [ -f "$d/lin/out.bin" ] || [ -f "$d/win/out.bin" ]; then
    cmp -s "$d/lin/out.bin" "$d/win/out.bin" || why="$why; output file differs"
  fi
  if [ -z "$why" ]; then
    pass "$label (exit $lrc)"
  else
    fail "$label: $why"
    diff "$d/lin.out" <(tr -d '\r' <"$d/win.out") | head -10
  fi
}
hexes=(res/package/dongle.hex fuzz/corpus/hex_to_bin/*)
while IFS= read -r f; do hexes+=("$f"); done < <(find "$testdata" -type f -iname '*.hex' | sort)
abs() { case "$1" in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
for f in "${hexes[@]}"; do same "hex2bin $(basename "$f")" hex2bin "$(abs "$f")" @OUT@; done
for id in 151 152 153; do
  same "pack res_$id.json" pack "$root/res/package/res_$id.json" -o @OUT@
  same "inspect --embedded $id" inspect --embedded "$id"
  same "inspect res_$id.bin" inspect "$linux/res/package/res_$id.bin"
done
packages=(fuzz/corpus/package/*)
while IFS= read -r f; do packages+=("$f"); done < <(find "$testdata" -type f -iname '*.bin' | sort)
for f in "${packages[@]}"; do same "inspect $(basename "$f")" inspect "$(abs "$f")"; done

echo "== file names in Chinese and with a full-width quote"
# The package's own language in file names: kez-iaptool.exe takes its
# arguments in UTF-16 and opens files by their wide names, so a Chinese name
# reaches the file, and a full-width quote (U+FF02) stays a character of the
# name instead of turning into '"' and splitting the argument. The printed
# text and the output file are the Linux build's. Wine hands Unix arguments
# over in the locale's encoding: C.UTF-8 here.
check_unicode_names() {
  local d="$work/unicode" label name
  rm -rf "$d"
  mkdir -p "$d/lin" "$d/win"
  for side in lin win; do
    cp "$package" "$d/$side/升级包.bin"
    cp "$root/res/package/dongle.hex" "$d/$side/固件＂v2＂ -o x.hex"
  done
  for name in inspect hex2bin; do
    local args=(inspect "升级包.bin")
    [ "$name" = hex2bin ] && args=(hex2bin "固件＂v2＂ -o x.hex" "输出.bin")
    (cd "$d/lin" && LC_ALL=C.UTF-8 timeout 60 "$linux_tool" "${args[@]}" >"$d/lin.out" 2>&1)
    local lrc=$?
    (cd "$d/win" && LC_ALL=C.UTF-8 wrun 60 "$bin/kez-iaptool.exe" "${args[@]}" >"$d/win.out" 2>&1)
    local wrc=$?
    label="$name of a file named ${args[1]}"
    if [ "$lrc" = 0 ] && [ "$wrc" = 0 ] && cmp -s "$d/lin.out" <(tr -d '\r' <"$d/win.out") &&
       { [ "$name" != hex2bin ] || cmp -s "$d/lin/输出.bin" "$d/win/输出.bin"; }; then
      pass "$label"
    else
      diff "$d/lin.out" <(tr -d '\r' <"$d/win.out") | head -10
      fail "$label (exit $lrc vs $wrc)"
    fi
  done
}
check_unicode_names

echo "== list through the native backend"
(cd "$work" && wrun 120 "$bin/kez-iaptool.exe" list >"$work/list.out" 2>"$work/list.err")
rc=$?
# Wine presents no device of the package (it may present others).
if [ "$rc" = 0 ] && ! grep -qi "4b45:5a0[12]" "$work/list.out"; then
  pass "list (exit 0, $(grep -c '^[^ ]' "$work/list.out") lines of interfaces)"
else
  cat "$work/list.out" "$work/list.err"
  fail "list: exit $rc"
fi

# Starts iap-devsim on a fresh bus: start_devsim BUS DUMP ARGS...
start_devsim() {
  local bus="$1" dump="$2"
  shift 2
  mkdir -p "$bus" "$dump"
  devsim_start "$bus.out" "$devsim" --dir "$bus" --tcp --dump-flash "$dump" "$@" 2>&1
}

echo "== a hid.dll planted beside the programs is not loaded"
# The planted DLL leaves a marker in the current folder when loaded. A small
# program linked against hid shows that Wine does load it from there, so that
# its absence after the real programs means something.
planted="$work/planted"
mkdir -p "$planted"
cp "$bin/kez-iaptool.exe" "$bin/McuProgramIAP.dll" "$planted/"
printf '#include <windows.h>\n#include <hidsdi.h>\nint main(void){GUID g;HidD_GetHidGuid(&g);return 0;}\n' >"$work/linked.c"
if x86_64-w64-mingw32-gcc -O2 -shared -o "$planted/hid.dll" tests/windows_build/planted_hid.c \
  && x86_64-w64-mingw32-gcc -O2 -o "$planted/linked.exe" "$work/linked.c" -lhid; then
  (cd "$planted" && wrun 60 ./linked.exe >/dev/null 2>&1)
  if [ -f "$planted/planted-hid-loaded" ]; then
    pass "a program linked against hid loads the planted copy (the check can see it)"
  else
    fail "the planted hid.dll is not loaded even by a program linked against hid"
  fi
  rm -f "$planted/planted-hid-loaded"
  (cd "$planted" && wrun 120 ./kez-iaptool.exe list >"$work/planted-list.out" 2>&1)
  rc=$?
  if [ "$rc" = 0 ] && [ ! -f "$planted/planted-hid-loaded" ]; then
    pass "kez-iaptool.exe list without a bus: the planted hid.dll was not loaded"
  else
    cat "$work/planted-list.out"
    fail "kez-iaptool.exe list without a bus: exit $rc, planted hid.dll $([ -f "$planted/planted-hid-loaded" ] && echo loaded || echo "not loaded")"
  fi
  rm -f "$planted/planted-hid-loaded"
  if start_devsim "$work/pbus" "$work/pdump" --package "$package" --pair primary; then
    (cd "$planted" && IAP_VHID_DIR="$work/pbus" wrun 120 ./kez-iaptool.exe list >"$work/planted-list.out" 2>&1)
    rc=$?
    devsim_stop
    if [ "$rc" = 0 ] && [ ! -f "$planted/planted-hid-loaded" ]; then
      pass "kez-iaptool.exe list on a virtual bus: the planted hid.dll was not loaded"
    else
      cat "$work/planted-list.out"
      fail "kez-iaptool.exe list on a virtual bus: exit $rc, planted hid.dll $([ -f "$planted/planted-hid-loaded" ] && echo loaded || echo "not loaded")"
    fi
  else
    fail "planted hid.dll: iap-devsim did not start"
  fi
else
  fail "building the planted hid.dll and the program linked against hid"
fi

echo "== a bcrypt.dll planted beside the programs is not loaded"
# As for hid.dll: a program linked against bcrypt shows that the planted copy
# is loaded; the bundle tests beside it check signatures with System32's.
# Wine prefers its own bcrypt unless told to take a copy from the program's
# folder first, as Windows does.
cng_overrides="$WINEDLLOVERRIDES;bcrypt=n,b"
pcng="$work/planted-bcrypt"
mkdir -p "$pcng"
cp "$bin/kez_package_tests.exe" "$pcng/"
printf '#include <windows.h>\n#include <bcrypt.h>\nint main(void){BCRYPT_ALG_HANDLE a;return BCryptOpenAlgorithmProvider(&a,BCRYPT_SHA256_ALGORITHM,NULL,0)!=0;}\n' >"$work/linked_bcrypt.c"
if x86_64-w64-mingw32-gcc -O2 -shared -o "$pcng/bcrypt.dll" tests/windows_build/planted_bcrypt.c \
  && x86_64-w64-mingw32-gcc -O2 -o "$pcng/linked.exe" "$work/linked_bcrypt.c" -lbcrypt; then
  (cd "$pcng" && WINEDLLOVERRIDES="$cng_overrides" wrun 60 ./linked.exe >/dev/null 2>&1)
  if [ -f "$pcng/planted-bcrypt-loaded" ]; then
    pass "a program linked against bcrypt loads the planted copy (the check can see it)"
  else
    fail "the planted bcrypt.dll is not loaded even by a program linked against bcrypt"
  fi
  rm -f "$pcng/planted-bcrypt-loaded"
  (cd "$pcng" && WINEDLLOVERRIDES="$cng_overrides" wrun 300 ./kez_package_tests.exe --gtest_brief=1 --gtest_filter='CryptoSeam.*:Bundle.*' >"$work/planted-bcrypt.out" 2>&1)
  rc=$?
  if [ "$rc" = 0 ] && [ ! -f "$pcng/planted-bcrypt-loaded" ]; then
    pass "bundle tests beside a planted bcrypt.dll: System32's CNG was used"
  else
    tail -20 "$work/planted-bcrypt.out"
    fail "bundle tests beside a planted bcrypt.dll: exit $rc, planted bcrypt.dll $([ -f "$pcng/planted-bcrypt-loaded" ] && echo loaded || echo "not loaded")"
  fi
else
  fail "building the planted bcrypt.dll and the program linked against bcrypt"
fi

echo "== C client over TCP"
head -c 3000 /dev/urandom >"$work/image.bin"
if start_devsim "$work/cbus" "$work/cdump" --name kbd --vid 0x1234 --pid 0x5678 --chip 0x25 --product "KEZ Keyboard"; then
  (cd "$work" && IAP_VHID_DIR="$work/cbus" wrun 120 "$bin/iap_c_client.exe" 0x1234 0x5678 0x25 "$work/image.bin" >"$work/c.out" 2>&1)
  rc=$?
  devsim_stop
  if [ "$rc" = 0 ] && cmp -s <(tail -c +4097 "$work/cdump/kbd.1.bin" | head -c 3000) "$work/image.bin"; then
    pass "C client programmed the simulated device over TCP"
  else
    cat "$work/c.out"
    fail "C client (exit $rc)"
  fi
else
  fail "C client: iap-devsim did not start"
fi

echo "== the library's view of the bus over TCP"
if start_devsim "$work/ebus" "$work/edump" --config "$root/tests/iap/enumerate_devices.json"; then
  # Another program's claim is a lock of the other system's kind here, so
  # the held case is the Linux test's.
  for mode in "all" "port 2-1" "nobus"; do
    set -- $mode
    dir="$work/ebus"
    [ "$1" = nobus ] && dir="$work/missing"
    port=""
    [ "$1" = port ] && port="$2"
    (cd "$work" && IAP_VHID_DIR="$dir" IAP_PORT="$port" wrun 120 "$bin/iap_enumerate_client.exe" "$@" >"$work/enum.out" 2>&1)
    rc=$?
    if [ "$rc" = 0 ]; then pass "enumeration from C: $mode"; else cat "$work/enum.out"; fail "enumeration from C: $mode (exit $rc)"; fi
  done
  # The library's settings through its interface, against an environment that points elsewhere.
  (cd "$work" && IAP_VHID_DIR="$work/missing" IAP_PORT=9-9 IAP_TRACE="$work/env-trace.log" \
    wrun 120 "$bin/iap_enumerate_client.exe" settings "$work/ebus" "$work/missing" \
    "$work/env-trace.log" "$work/trace.log" >"$work/enum.out" 2>&1)
  rc=$?
  if [ "$rc" = 0 ]; then
    pass "library settings from C"
  else
    cat "$work/enum.out"
    fail "library settings from C (exit $rc)"
  fi
  (cd "$work" && IAP_VHID_DIR="$work/ebus" IAP_PORT= LC_ALL=C timeout 60 "$linux_tool" list >"$work/list-lin.out" 2>&1)
  lrc=$?
  (cd "$work" && IAP_VHID_DIR="$work/ebus" IAP_PORT= wrun 120 "$bin/kez-iaptool.exe" list >"$work/list-win.out" 2>&1)
  wrc=$?
  if [ "$lrc" = 0 ] && [ "$wrc" = 0 ] && cmp -s "$work/list-lin.out" <(tr -d '\r' <"$work/list-win.out"); then
    pass "list over the virtual bus: the Linux build's lines ($(grep -c '^[^ ]' "$work/list-lin.out") interfaces)"
  else
    diff "$work/list-lin.out" <(tr -d '\r' <"$work/list-win.out") | head -20
    fail "list over the virtual bus (exit $lrc vs $wrc)"
  fi
  devsim_stop
else
  fail "enumeration: iap-devsim did not start"
fi

echo "== upgrade end to end over TCP"
upgrade_with() {
  local name="$1"
  shift
  if ! start_devsim "$work/$name-bus" "$work/$name-dump" --package "$package" --pair primary; then
    echo "iap-devsim did not start"
    return 1
  fi
  (cd "$work" && IAP_VHID_DIR="$work/$name-bus" LC_ALL=C "$@" upgrade >"$work/$name.out" 2>&1)
  local rc=$?
  devsim_stop
  grep -a "Info:\|Error:" "$work/$name.out" | tr -d '\r' | head -5
  return "$rc"
}
if upgrade_with win wrun 300 "$bin/kez-iaptool.exe"; then pass "wine kez-iaptool.exe upgrade"; else cat "$work/win.out"; fail "wine kez-iaptool.exe upgrade"; fi
if upgrade_with lin timeout 300 "$linux_tool"; then pass "Linux kez-iaptool upgrade"; else cat "$work/lin.out"; fail "Linux kez-iaptool upgrade"; fi
if [ -n "$(ls -A "$work/win-dump" 2>/dev/null)" ] && diff -r "$work/win-dump" "$work/lin-dump" >/dev/null; then
  pass "the flash dumps are identical ($(ls "$work/win-dump" | tr '\n' ' '))"
else
  ls -l "$work/win-dump" "$work/lin-dump"
  fail "the flash dumps differ"
fi

echo "== the bench over TCP"
# Each device's flash holds the package's images: the dongle's (from its HEX
# text), keyboard A's and keyboard B's, 0x1000 bytes in.
"$linux_tool" hex2bin "$root/res/package/dongle.hex" "$work/dongle.bin" >/dev/null 2>&1
holds_images() {
  local dump="$1" device="$2" selector image
  for selector in 1 2 3; do
    case "$selector" in
      1) image="$work/dongle.bin" ;;
      2) image="$root/res/package/keyboard_a.bin" ;;
      3) image="$root/res/package/keyboard_b.bin" ;;
    esac
    cmp -s <(tail -c +4097 "$dump/$device.$selector.bin" 2>/dev/null | head -c "$(stat -c %s "$image")") "$image" || return 1
  done
}
# Waits at most $1 seconds for the file $2 to hold the text $3.
wait_for_text() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    grep -qaF -- "$3" "$2" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
# Waits at most $1 seconds for process $2 to end; its exit status, or 124.
wait_exit() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  if kill -0 "$2" 2>/dev/null; then
    kill -KILL "$2" 2>/dev/null
    wait "$2" 2>/dev/null
    return 124
  fi
  wait "$2"
}
ports=(3-1.1 3-1.2 3-1.3 3-1.4)

if start_devsim "$work/all-bus" "$work/all-dump" --package "$package" --count 4 --port 3-1; then
  (cd "$work" && IAP_VHID_DIR="$work/all-bus" IAP_PORT= LC_ALL=C wrun 600 "$bin/kez-iaptool.exe" upgrade --all --record "$work/bench.jsonl" >"$work/all.out" 2>"$work/all.err")
  rc=$?
  devsim_stop
  bad=""
  for p in "${ports[@]}"; do holds_images "$work/all-dump" "primary-$p" || bad="$bad $p"; done
  lines=$(grep -c '"exit_status":0' "$work/bench.jsonl" 2>/dev/null)
  if [ "$rc" = 0 ] && [ -z "$bad" ] && [ "$lines" = 4 ] && tr -d '\r' <"$work/all.out" | grep -qx "4 upgraded, 0 failed, 0 left incomplete"; then
    pass "--all upgraded four devices (each flash holds the images), --record has a line per device"
  else
    cat "$work/all.out" "$work/all.err"
    fail "--all: exit $rc, flash without the images at:${bad:- none}, $lines record lines"
  fi
else
  fail "--all: iap-devsim did not start"
fi

# An interrupt while every device writes keyboard A: each finishes the
# target it writes, or names it with its recovery command; exit 130.
if start_devsim "$work/int-bus" "$work/int-dump" --package "$package" --count 4 --port 3-1 --late-ms 4; then
  (cd "$work" && IAP_VHID_DIR="$work/int-bus" IAP_PORT= LC_ALL=C WINEDEBUG=-all exec wine "$bin/kez-iaptool.exe" upgrade --all --json >"$work/int.out" 2>"$work/int.err") &
  pid=$!
  if wait_for_text 300 "$work/int.out" '"phase":"writing"'; then
    kill -INT "$pid" 2>/dev/null
    wait_exit 300 "$pid"
    rc=$?
  else
    kill -KILL "$pid" 2>/dev/null
    rc=none
  fi
  devsim_stop
  result="$(tr -d '\r' <"$work/int.out" | grep '"event":"result"' | tail -1)"
  why=""
  [ "$rc" = 130 ] || why="exit $rc"
  [ -n "$result" ] || why="$why; no result"
  # Every port: interrupted with keyboard A whole, or its recovery named.
  for p in "${ports[@]}"; do
    entry="$(printf '%s' "$result" | python3 -c 'import json,sys; r=json.load(sys.stdin); d=[x for x in r["devices"] if x["port"]==sys.argv[1]]; print(json.dumps(d[0]) if d else "")' "$p" 2>/dev/null)"
    if [ -z "$entry" ]; then
      why="$why; $p missing"
    elif printf '%s' "$entry" | grep -q '"recovery": *"kez-iaptool upgrade'; then
      :
    elif ! cmp -s <(tail -c +4097 "$work/int-dump/primary-$p.2.bin" | head -c "$(stat -c %s "$root/res/package/keyboard_a.bin")") "$root/res/package/keyboard_a.bin"; then
      why="$why; $p: keyboard A neither whole nor named"
    fi
  done
  if [ -z "$why" ]; then
    pass "an interrupt under --all: exit 130, every target whole or named with its recovery"
  else
    tail -5 "$work/int.out"
    cat "$work/int.err"
    fail "an interrupt under --all:$why"
  fi
else
  fail "interrupt: iap-devsim did not start"
fi

# --watch on an empty bus: devices plugged in later are upgraded as they come.
mkdir -p "$work/watch-bus"
(cd "$work" && IAP_VHID_DIR="$work/watch-bus" IAP_PORT= LC_ALL=C WINEDEBUG=-all exec wine "$bin/kez-iaptool.exe" upgrade --watch --settle 1 >"$work/watch.out" 2>"$work/watch.err") &
pid=$!
mkdir -p "$work/watch-dump"
if wait_for_text 120 "$work/watch.out" "Waiting for devices" \
  && devsim_start "$work/watch-sim.out" "$devsim" --dir "$work/watch-bus" --tcp --dump-flash "$work/watch-dump" --package "$package" --count 2 --port 4-1 2>&1 \
  && wait_for_text 300 "$work/watch.out" "4-1.1: upgraded" && wait_for_text 300 "$work/watch.out" "4-1.2: upgraded"; then
  devsim_stop
  kill -INT "$pid" 2>/dev/null
  wait_exit 120 "$pid"
  rc=$?
  if holds_images "$work/watch-dump" primary-4-1.1 && holds_images "$work/watch-dump" primary-4-1.2 \
    && [ "$rc" = 130 ] && tr -d '\r' <"$work/watch.out" | grep -q "^Tally: 2 upgraded, 0 failed"; then
    pass "--watch upgraded the devices as they appeared; an interrupt ends it with the tally (130)"
  else
    cat "$work/watch.out" "$work/watch.err"
    fail "--watch: exit $rc"
  fi
else
  devsim_stop
  kill -KILL "$pid" 2>/dev/null
  cat "$work/watch.out" "$work/watch.err"
  fail "--watch did not upgrade the devices plugged in"
fi

exit "$status"
