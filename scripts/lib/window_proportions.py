#!/usr/bin/env python3
"""Measures the main window's controls in a screenshot, as shares of the
window's width and height, so that screenshots taken at different scales can
be compared with one another.

    window_proportions.py SHOT.png            one line per item: name x y w h
    window_proportions.py --compare BASE.png SHOT.png [TOLERANCE]

Items, found by their colours (the artwork's and the label's):
  start       the Start button's face (the grey picture: r = g = b, 60..240)
  close       the close button's dark red disc (about RGB(150, 14, 22))
  label       the label's opaque box, RGB(24, 24, 24)
  label_text  the label's white text inside that box
--compare exits 1 when an item's position or size differs from BASE's by more
than TOLERANCE (default 0.05) of its own size, with at least 1.5 pixels of
slack for rounding. The label's text gets 0.08: a font's glyphs advance by
whole pixels at each size, so a line's width does not grow exactly with it.
"""
import subprocess
import sys


def load(path):
    ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                         capture_output=True).stdout
    # P6 header: magic, width, height, maxval, each after whitespace.
    fields = []
    at = 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        if ppm[at:at + 1] == b"#":
            at = ppm.index(b"\n", at) + 1
            continue
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    at += 1
    width, height = int(fields[1]), int(fields[2])
    return width, height, ppm[at:at + width * height * 3]


def box(width, height, pixels, region, test):
    x0, y0, x1, y1 = (int(region[0] * width), int(region[1] * height),
                      int(region[2] * width), int(region[3] * height))
    found = None
    for y in range(y0, y1):
        row = y * width * 3
        for x in range(x0, x1):
            i = row + x * 3
            if test(pixels[i], pixels[i + 1], pixels[i + 2]):
                if found is None:
                    found = [x, y, x, y]
                else:
                    found[0] = min(found[0], x)
                    found[1] = min(found[1], y)
                    found[2] = max(found[2], x)
                    found[3] = max(found[3], y)
    if found is None:
        return None
    return (found[0], found[1], found[2] - found[0] + 1, found[3] - found[1] + 1)


def measure(path):
    width, height, pixels = load(path)
    items = {}
    items["start"] = box(width, height, pixels, (0.15, 0.60, 0.85, 0.98),
                         lambda r, g, b: max(r, g, b) - min(r, g, b) <= 6 and 60 <= r <= 240)
    items["close"] = box(width, height, pixels, (0.85, 0.0, 1.0, 0.2),
                         lambda r, g, b: abs(r - 150) <= 12 and g <= 30 and b <= 36)
    label = box(width, height, pixels, (0.05, 0.18, 0.95, 0.55),
                lambda r, g, b: r == g == b == 24)
    items["label"] = label
    items["label_text"] = None
    if label is not None:
        lx, ly, lw, lh = label
        items["label_text"] = box(width, height, pixels,
                                  (lx / width, ly / height, (lx + lw) / width, (ly + lh) / height),
                                  lambda r, g, b: min(r, g, b) >= 128)
    return width, height, items


def main(argv):
    if len(argv) >= 3 and argv[0] == "--compare":
        tolerance = float(argv[3]) if len(argv) > 3 else 0.05
        bw, bh, base = measure(argv[1])
        sw, sh, shot = measure(argv[2])
        ok = True
        print(f"window {sw}x{sh} against {bw}x{bh}")
        for name, b in base.items():
            s = shot.get(name)
            if b is None or s is None:
                print(f"{name}: not found ({'base' if b is None else 'shot'})")
                ok = False
                continue
            shares = []
            for k, (bv, sv) in enumerate(zip(b, s)):
                whole_b, whole_s = (bw, sw) if k % 2 == 0 else (bh, sh)
                expected = bv / whole_b * whole_s
                size = s[2] if k % 2 == 0 else s[3]
                share = max(tolerance, 0.08) if name == "label_text" else tolerance
                slack = max(1.5, share * max(size, expected if k >= 2 else size))
                if abs(sv - expected) > slack:
                    ok = False
                shares.append(f"{sv / whole_s:.3f}/{bv / whole_b:.3f}")
            print(f"{name}: x y w h as shares of the window (shot/base): {' '.join(shares)}")
        return 0 if ok else 1
    width, height, items = measure(argv[0])
    print(f"window {width} {height}")
    for name, b in items.items():
        print(name, *(b if b else ("-",)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
