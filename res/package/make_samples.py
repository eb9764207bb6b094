#!/usr/bin/env python3
"""Writes the sample firmware images that the sample packages carry.

The images are not real firmware: a vector-table-like start, the
identification byte at offset 8 (hardware generation 2 in its high nibble,
which the sample chip type 0x25 accepts), then reproducible filler bytes.

    python3 make_samples.py            # (re)write the images beside this script
    python3 make_samples.py --check    # exit 1 when the committed images differ
"""
import argparse
import hashlib
import pathlib
import struct
import sys

IDENTIFICATION = 0x2C
DONGLE_ADDRESS = 0x1000
DONGLE_SIZE = 6144
RECORD_BYTES = 16


def image(label: str, size: int, load_address: int) -> bytes:
    head = struct.pack("<II", 0x20002000, load_address + 0x101) + bytes([IDENTIFICATION])
    filler = bytearray()
    counter = 0
    while len(head) + len(filler) < size:
        filler += hashlib.sha256(f"{label}:{counter}".encode()).digest()
        counter += 1
    return (head + bytes(filler))[:size]


def record(kind: int, offset: int, data: bytes) -> str:
    body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\r\n"


def intel_hex(data: bytes, address: int) -> bytes:
    lines = [record(4, 0, struct.pack(">H", address >> 16))]
    for start in range(0, len(data), RECORD_BYTES):
        lines.append(record(0, (address + start) & 0xFFFF, data[start:start + RECORD_BYTES]))
    lines.append(record(5, 0, struct.pack(">I", address + 0x101)))
    lines.append(record(1, 0, b""))
    return "".join(lines).encode("ascii")


def samples() -> dict:
    return {
        "dongle.hex": intel_hex(image("dongle", DONGLE_SIZE, DONGLE_ADDRESS), DONGLE_ADDRESS),
        "keyboard_a.bin": image("keyboard-a", 4096, 0x1000),
        "keyboard_b.bin": image("keyboard-b", 5120, 0x1000),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--dir", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent)
    args = parser.parse_args()
    stale = []
    for name, content in samples().items():
        path = args.dir / name
        if args.check:
            if not path.exists() or path.read_bytes() != content:
                stale.append(name)
        else:
            path.write_bytes(content)
    if stale:
        print("out of date (run make_samples.py): " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
