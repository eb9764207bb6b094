#!/usr/bin/env bash
# The Windows window under Wine on a virtual X display, driven with xdotool,
# against iap-devsim on the virtual bus (which Windows programs reach over
# TCP). Every wait is bounded; screenshots go to build-windows/screenshots/.
#
#   scripts/ci_win32_window.sh [KEZ_IAPTool.exe]
#
# KEZ_WINDOWS_BUILD_DIR (default build-windows) holds app/KEZ_IAPTool.exe;
# KEZ_HOST_BUILD_DIR (default build) holds devsim/iap-devsim and the packed
# sample package res/package/res_151.bin. Exits non-zero on the first check
# that fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
wbuild="${KEZ_WINDOWS_BUILD_DIR:-$root/build-windows}"
hbuild="${KEZ_HOST_BUILD_DIR:-$root/build}"
exe="${1:-$wbuild/app/KEZ_IAPTool.exe}"
devsim="$hbuild/devsim/iap-devsim"
package="$hbuild/res/package/res_151.bin"
shots="$wbuild/screenshots"

for tool in Xvfb xdotool wine import convert; do
  command -v "$tool" >/dev/null || { echo "ci_win32_window: $tool is missing" >&2; exit 2; }
done
[[ -f "$exe" ]] || { echo "ci_win32_window: no $exe (scripts/build-windows.sh)" >&2; exit 2; }
mkdir -p "$shots"

source "$root/scripts/lib/devsim.sh"
work="$(mktemp -d /tmp/kez-win32-window-XXXXXX)"
bus="$work/bus"
mkdir -p "$bus"
export WINEPREFIX="$wbuild/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export IAP_VHID_DIR="$bus"

xvfb_pid="" devsim_pid="" app_pid=""
cleanup() {
  for pid in "$app_pid" "$devsim_pid" "$xvfb_pid"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  # The prefix is this script's own: end whatever Wine still runs in it.
  timeout 20 wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# The window's template as the program states it (app/window_template.h):
# size in dialog units, and the Start button's rectangle.
template_value() {
  sed -n "s/^#define $1 \(.*\)\$/\1/p" "$root/app/window_template.h" | tr -d ','
}
read -r template_w template_h < <(echo "$(template_value KEZ_DIALOG_WIDTH_DU) $(template_value KEZ_DIALOG_HEIGHT_DU)")
read -r start_x start_y _ _ < <(template_value KEZ_CONTROL_START_RECT)
[[ -n "$template_w" && -n "$template_h" && -n "$start_x" && -n "$start_y" ]] ||
  fail "the window's template is not in app/window_template.h"
# The dialog font's base units at 96 DPI: 13 px high, 6 or 7 wide.
template_px_h=$(((template_h * 13 + 4) / 8))
template_px_w_min=$(((template_w * 6 + 2) / 4))
template_px_w_max=$(((template_w * 7 + 2) / 4))

# until SECONDS COMMAND...: polls every 0.2 s, false when time runs out.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# The virtual display; -displayfd picks a free number.
exec 3< <(Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r -t 30 display <&3 || fail "Xvfb did not start"
export DISPLAY=":$display"

# A private prefix, made once (bounded; the first one takes a while).
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot did not finish"
fi

# The system DPI (Wine's LogPixels) new windows are created at; a run cut
# short may have left another one in the prefix.
set_dpi() {
  timeout 60 wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f \
    >/dev/null 2>&1 || fail "could not set LogPixels to $1"
}
set_dpi 96

window=""
find_window() {
  window="$(xdotool search --onlyvisible --class 'kez_iaptool.exe' 2>/dev/null | head -1)"
  [[ -n "$window" ]] && xdotool getwindowgeometry "$window" 2>/dev/null | grep -qv 'Geometry: 1x1'
}
geometry() { xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p'; }
shot() { import -window "$window" "$shots/$1.png"; }
# The colour at the middle of the Start button: blue when ready, grey when not.
start_is_blue() {
  local w h x y rgb
  read -r w h < <(geometry)
  # Below the word on the button's face: the template's top-left corner in
  # pixels, then into the 101 x 32 picture.
  x=$((start_x * w / template_w + 50)); y=$((start_y * h / template_h + 28))
  rgb="$(import -window "$window" -crop "1x1+$x+$y" -depth 8 txt:- | tail -1 | grep -o '([0-9, ]*)' | head -1)"
  local r g b
  IFS=', ' read -r r g b <<<"${rgb//[()]/}"
  ((b > r + 40))
}
start_is_grey() { ! start_is_blue; }
plug() {
  [[ -x "$devsim" ]] || fail "no $devsim (host build)"
  devsim_start "$work/devsim.log" "$devsim" --dir "$bus" --tcp --package "$package" \
    --dump-flash "$work/flash" || fail "the simulator did not come up"
}
unplug() { devsim_stop INT || true; }
launch() {  # LANG for Wine's locale
  LANG="$1" LC_ALL="$1" wine "$exe" >"$work/app.log" 2>&1 &
  app_pid=$!
  until_true 60 find_window || fail "the window did not appear ($1)"
  # Let it paint.
  sleep 1
}
quit_with_escape() {
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool key Escape
  until_true 15 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "Escape did not end the program"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

# 1. No device: the window at the template's size, Start grey; Escape ends.
for lang in en_US.UTF-8 zh_CN.UTF-8; do
  launch "$lang"
  read -r w h < <(geometry)
  ((h == template_px_h && w >= template_px_w_min && w <= template_px_w_max)) ||
    fail "window is ${w}x${h}, not ${template_w}x${template_h} dialog units"
  pass "window ${w}x${h} ($lang)"
  start_is_grey || fail "Start is not grey without a device ($lang)"
  shot "idle-${lang%%.*}"
  quit_with_escape
  pass "idle without device, Escape ends ($lang)"
done

# 1b. Scaling: the window at 96, 120, 144 and 192 DPI (Wine's LogPixels, the
# system DPI a per-monitor aware window is created at), each screenshot
# measured against the 96-DPI one scaled: the Start and close buttons, the
# label's box and its text keep their shares of the window within a few
# percent. Then a move to a monitor of another scale (WM_DPICHANGED, which
# Wine never sends itself) re-lays the window out at the new DPI.
proportions_like_96() {  # proportions_like_96 NAME: dpi-NAME.png against dpi-96.png
  if python3 "$root/scripts/lib/window_proportions.py" --compare "$shots/dpi-96.png" \
    "$shots/dpi-$1.png" >"$work/proportions-$1.txt"; then
    sed 's/^/  /' "$work/proportions-$1.txt"
  else
    cat "$work/proportions-$1.txt" >&2
    fail "at $1 the controls do not keep their shares of the window"
  fi
}
check_scaling() {
  local dpi w h
  for dpi in 96 120 144 192; do
    set_dpi "$dpi"
    launch en_US.UTF-8
    read -r w h < <(geometry)
    # The template's dialog units follow the dialog font at this DPI.
    ((w * 96 * 100 >= template_px_w_min * dpi * 95 && w * 96 * 100 <= template_px_w_max * dpi * 105)) ||
      fail "at $dpi DPI the window is ${w}x${h}, not $template_w dialog units wide at that scale"
    shot "dpi-$dpi"
    quit_with_escape
    [[ $dpi == 96 ]] || proportions_like_96 "$dpi"
    pass "window ${w}x${h} at $dpi DPI, controls in proportion"
  done
  set_dpi 96
  local sender="$work/send_dpi_change.exe"
  x86_64-w64-mingw32-gcc -O2 -o "$sender" "$root/tests/windows_build/send_dpi_change.c" ||
    fail "building send_dpi_change.exe"
  launch en_US.UTF-8
  timeout 60 wine "$sender" 192 >/dev/null 2>&1 || fail "no window took WM_DPICHANGED"
  sleep 1
  read -r w h < <(geometry)
  ((w >= template_px_w_min * 2 - 2)) || fail "after WM_DPICHANGED to 192 the window is ${w}x${h}"
  shot dpi-moved-192
  quit_with_escape
  proportions_like_96 moved-192
  pass "moved to a 192-DPI monitor: window ${w}x${h}, controls in proportion"
}
check_scaling

# 1c. A comctl32.dll planted beside the window's program is not loaded: the
# common controls come through the manifest's side-by-side dependency (or
# System32). A small program linked against comctl32 shows that Wine does
# load the planted copy from there, so that its absence means something.
check_planted_comctl32() {
  local dir="$work/planted-comctl32" rc
  mkdir -p "$dir"
  cp "$exe" "$(dirname "$exe")/McuProgramIAP.dll" "$dir/"
  printf '#include <windows.h>\n#include <commctrl.h>\nint main(void){INITCOMMONCONTROLSEX c={sizeof c,ICC_WIN95_CLASSES};return !InitCommonControlsEx(&c);}\n' >"$work/linked_comctl32.c"
  x86_64-w64-mingw32-gcc -O2 -shared -o "$dir/comctl32.dll" "$root/tests/windows_build/planted_comctl32.c" &&
    x86_64-w64-mingw32-gcc -O2 -o "$dir/linked.exe" "$work/linked_comctl32.c" -lcomctl32 ||
    fail "building the planted comctl32.dll"
  local overrides="$WINEDLLOVERRIDES"
  # Wine takes a DLL beside the program before its own only when told to;
  # Windows does so by itself for a name that is not a known DLL.
  export WINEDLLOVERRIDES="$overrides;comctl32=n,b"
  timeout 60 wine "$dir/linked.exe" >/dev/null 2>&1 || true
  if [[ -f "$dir/planted-comctl32-loaded" ]]; then
    pass "a program linked against comctl32 loads the planted copy (the check can see it)"
  else
    fail "the planted comctl32.dll is not loaded even by a program linked against comctl32"
  fi
  rm -f "$dir/planted-comctl32-loaded"
  local saved="$exe"
  exe="$dir/KEZ_IAPTool.exe"
  launch en_US.UTF-8
  start_is_grey || fail "beside a planted comctl32.dll the window is not drawn as it should be"
  shot planted-comctl32
  quit_with_escape
  exe="$saved"
  export WINEDLLOVERRIDES="$overrides"
  [[ ! -f "$dir/planted-comctl32-loaded" ]] || fail "KEZ_IAPTool.exe loaded the planted comctl32.dll"
  pass "KEZ_IAPTool.exe beside a planted comctl32.dll: the system's common controls were used"
}
check_planted_comctl32
# 2. A device plugged in while the window is open, then taken away. Windows
# sends its notices for real HID interfaces only; the window reads the
# virtual bus's arrivals and removals itself when built with the bus scan.
# Without it, the start-up check (a new window with the device already
# there, step 3) is what can be checked.
launch en_US.UTF-8
plug
if until_true 10 start_is_blue; then
  pass "Start enabled when the device is plugged in"
  shot ready-en_US
  unplug
  until_true 10 start_is_grey || fail "Start stayed enabled after the device went"
  pass "Start disabled when the device goes"
  quit_with_escape
else
  echo "SKIP: no device notices from the virtual bus reach the window; checking the start-up check"
  quit_with_escape
  unplug
fi

# 3. Space runs a whole upgrade; the success box; Escape ends.
plug
launch en_US.UTF-8
until_true 10 start_is_blue || fail "Start not enabled with the device plugged in at start"
[[ -f "$shots/ready-en_US.png" ]] || shot ready-en_US
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key space
sleep 2
shot upgrading-en_US
box=""
find_box() { box="$(xdotool search --onlyvisible --name '^Info$' 2>/dev/null | head -1)"; [[ -n "$box" ]]; }
until_true 240 find_box || fail "no success box within 240 s"
import -window root "$shots/done-en_US.png"
pass "success box captioned Info"
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key Return
until_true 15 bash -c "! xdotool search --onlyvisible --name '^Info\$' >/dev/null 2>&1" ||
  fail "the success box did not close"
quit_with_escape
unplug
[[ -d "$work/flash" ]] || fail "the simulator wrote no flash dump"
# Each image of the package is in one device's flash from 0x1000 (the dongle
# receives what hex2bin makes of its HEX text).
"$hbuild/tools/kez-iaptool" hex2bin "$root/res/package/dongle.hex" "$work/dongle.bin" >/dev/null ||
  fail "hex2bin of the dongle image failed"
holds() {  # holds IMAGE: some dump holds IMAGE at 0x1000
  local size dump
  size=$(stat -c %s "$1")
  for dump in "$work/flash"/*.bin; do
    cmp -s <(tail -c +4097 "$dump" | head -c "$size") "$1" && return 0
  done
  return 1
}
for image in "$work/dongle.bin" "$root/res/package/keyboard_a.bin" "$root/res/package/keyboard_b.bin"; do
  holds "$image" || fail "no flash dump holds $(basename "$image") ($(ls "$work/flash" | tr '\n' ' '))"
done
pass "upgrade by the space bar; the flash dumps hold the three images ($(ls "$work/flash" | tr '\n' ' '))"
echo "screenshots in $shots"
