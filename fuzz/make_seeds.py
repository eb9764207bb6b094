#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/.

Each seed is a small, well-formed example of what the target reads, so the
fuzzer starts from the paths that matter (a valid package, a HEX image, a
device that answers the whole upgrade) and mutates from there. Run it again
after changing an input format; the files are committed.
"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def hex_record(count, address, rtype, data):
    total = count + (address >> 8) + (address & 0xFF) + rtype + sum(data)
    body = "".join("%02X" % b for b in data)
    return ":%02X%04X%02X%s%02X\r\n" % (count, address & 0xFFFF, rtype, body, (-total) & 0xFF)


def hex_text(records):
    return "".join(hex_record(len(d), a, t, d) for a, t, d in records).encode()


EOF_RECORD = hex_record(0, 0, 1, [])

HEX_SEEDS = {
    # 32 bytes from 0x3000, absolute placement; identification byte at 0x3008.
    "low_address": hex_text([(0x3000, 0, list(range(0x20, 0x30))),
                             (0x3010, 0, list(range(0x30, 0x40))), (0, 1, [])]),
    # Linked at 0x08004000: placed from the start of the area.
    "relocated": hex_text([(0, 4, [0x08, 0x00]), (0x4000, 0, [0xA5] * 16),
                           (0x4010, 0, [0x5A] * 16), (0, 1, [])]),
    # Segment base, start records (skipped), a gap between records.
    "segment": hex_text([(0, 2, [0x01, 0x00]), (0x0000, 0, [1, 2, 3, 4]),
                         (0, 3, [0, 0, 0x10, 0]), (0x0020, 0, [5, 6, 7, 8]),
                         (0, 5, [0, 0, 0x10, 0]), (0, 1, [])]),
    "lower_case": hex_text([(0x1000, 0, [0xAB, 0xCD, 0xEF])]).lower() + EOF_RECORD.encode(),
    "eof_only": EOF_RECORD.encode() + b"trailing bytes are never read",
    "empty_record": hex_text([(0x2000, 0, []), (0, 1, [])]),
    "bad_checksum": b":0400000001020304F5\r\n" + EOF_RECORD.encode(),
    "lf_only": hex_text([(0x100, 0, [1, 2])]).replace(b"\r\n", b"\n") + EOF_RECORD.encode(),
}

MAGIC = bytes([0xAB, 0x56, 0xCE, 0x58])


def header(language=0, targets=1, image_format=1, start=0x1000, length=0, chip=0x25,
           set_descriptor=0, set_ids=0, descriptor_length=0, descriptor=b""):
    h = MAGIC + struct.pack("<BBBHI", language, targets, image_format, start, length)
    h += struct.pack("<BHHHHBBHHB", chip, 0x1A2B, 0x0001, 0x3C4D, 0x0002, set_descriptor, set_ids,
                     0x2233, 0x4455, descriptor_length)
    h += descriptor.ljust(32, b"\0")
    assert len(h) == 61
    return h


def binary_image(length, identification):
    image = bytearray((i * 7) & 0xFF for i in range(length))
    if length > 8:
        image[8] = identification
    return bytes(image)


def package_seed(form, chip, plain_package):
    return bytes([form, chip]) + plain_package


# Form bits (see package_fuzz.cpp): 0 plain head, 1-2 length, 3 slot, 4 same
# generation, 5 erase accepted, 6 Chinese first, 7 slot B.
PLAIN, SHORT, SLOT, SAME_GEN, ERASE_OK, CHINESE, SLOT_B = 0x01, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80
bin_image = binary_image(200, 0x2C)
hex_image = HEX_SEEDS["low_address"]
PACKAGE_SEEDS = {
    "binary_upgrade": package_seed(PLAIN | SAME_GEN | ERASE_OK, 0x25,
                                   header(length=len(bin_image)) + bin_image),
    "binary_generation_mismatch": package_seed(PLAIN | ERASE_OK, 0x35,
                                               header(length=len(bin_image)) + bin_image),
    "hex_upgrade": package_seed(PLAIN | SAME_GEN | ERASE_OK, 0x25,
                                header(image_format=0, length=len(hex_image)) + hex_image),
    "hex_erase_refused": package_seed(PLAIN | SAME_GEN, 0x25,
                                      header(image_format=2, length=len(hex_image), language=1)
                                      + hex_image),
    "hex_cut_short": package_seed(PLAIN | SAME_GEN, 0x25,
                                  header(image_format=0, length=len(hex_image) - 13) + hex_image),
    "length_beyond_buffer": package_seed(PLAIN | SAME_GEN, 0x25,
                                         header(length=2097092) + bin_image),
    "rewrites": package_seed(PLAIN | SAME_GEN | ERASE_OK, 0x25,
                             header(targets=0x0D, set_descriptor=1, set_ids=1,
                                    descriptor_length=18, descriptor=bytes(range(18)))
                             + bin_image),
    "descriptor_too_long": package_seed(PLAIN | SAME_GEN, 0x25,
                                        header(set_descriptor=1, descriptor_length=40)
                                        + bin_image),
    "short_resource": package_seed(PLAIN | SHORT | SAME_GEN, 0x25,
                                   header(length=len(bin_image)) + bin_image),
    "keyboard_a": package_seed(PLAIN | SLOT | SAME_GEN | ERASE_OK, 0x25,
                               header(length=len(bin_image)) + bin_image),
    "keyboard_b_bad_magic": package_seed(SLOT | SLOT_B | CHINESE, 0x25, b"\x00" * 80),
    "raw_garbage": package_seed(CHINESE, 0x00, bytes(range(256))),
    "empty_resource": package_seed(SHORT, 0x00, b""),
}


def reply(marker, status=0, rest=b""):
    """A compact reply: control byte (transfer ok), form byte (11 bytes given), 11 bytes."""
    body = bytes([0, marker, 0, status]) + rest
    return bytes([0x00, 0x00]) + body.ljust(11, b"\0")[:11]


WRITE_OK = b"\x00"
ACK = WRITE_OK + reply(0x0F, 0)
BUSY = WRITE_OK + reply(0x0F, 1)
REFUSED = WRITE_OK + reply(0x0F, 2)
IDENTIFY = WRITE_OK + reply(0xA5, 3)
DEVINFO = WRITE_OK + reply(0x04, 0x44, bytes([0x33, 0x22, 0x11, 0x66, 0x55, 0x25, 0x01]))
TIMEOUT_READ = b"\x0C"  # a read attempt that times out
FAILED_WRITE = b"\x0E"

# Commands (replies_fuzz.cpp): the first byte opens the link (non-zero low
# bits: a time-limited link), then command byte, its arguments, and the
# device's answers in the order they are asked for.
CMD = {"identify_tool": 0, "identify": 1, "devinfo": 2, "erase": 3, "end": 4, "restart": 5,
       "set_channel": 8, "set_vid_pid": 11, "set_dev_chr": 12, "program": 13, "verify": 15,
       "search_chip": 16, "reopen": 18, "close": 19}


def cmd(name, *parts):
    return bytes([CMD[name]]) + b"".join(parts)


REPLIES_SEEDS = {
    "upgrade": b"\x01"
    + cmd("search_chip", bytes([0x25, 0x00]), IDENTIFY, DEVINFO)
    + cmd("identify", IDENTIFY)
    + cmd("devinfo", bytes([2, 0]), DEVINFO)
    + cmd("erase", struct.pack("<HB", 0x1000, 16), BUSY, ACK)
    # 101 bytes (1 + 100): blocks of 48, 48 and 8 after padding.
    + cmd("program", bytes([0, 100, 0, 3]), struct.pack("<H", 0x1000), ACK, BUSY, ACK, ACK)
    + cmd("verify", bytes([0, 100, 0, 3]), struct.pack("<H", 0x1000), ACK, ACK, ACK)
    + cmd("end", ACK),
    # The erase pause steps at every 16 units and stops growing after 48.
    "erase_counts": b"\x01" + b"".join(
        cmd("erase", struct.pack("<HB", 0x1000, c), ACK) for c in (0, 15, 16, 47, 48))
    + cmd("erase", struct.pack("<HBH", 0x100F, 0x80, 49), ACK)
    + cmd("erase", struct.pack("<HBH", 0x1000, 0x80, 512), BUSY, BUSY, BUSY, BUSY, ACK),
    "hex_program": b"\x01"
    + cmd("program", bytes([2]), struct.pack("<H", 0), ACK)
    # The same text cut before its end-of-file record: refused, nothing sent.
    + cmd("verify", bytes([0x43]), struct.pack("<H", 0x2000)),
    "late_and_failed": b"\x01"
    + cmd("restart", bytes([0, 0, 0, 0, 0]), WRITE_OK, TIMEOUT_READ, TIMEOUT_READ, reply(0x0F, 0))
    + cmd("set_channel", bytes([7, 0, 0, 0, 0]), FAILED_WRITE)
    + cmd("end", BUSY, BUSY, BUSY, BUSY, BUSY),
    "rewrites": b"\x01"
    + cmd("set_vid_pid", bytes([0]), struct.pack("<HH", 0x1234, 0x5678), ACK)
    + cmd("set_dev_chr", bytes([1, 18]) + bytes(range(18)), ACK)
    + cmd("set_dev_chr", bytes([2, 62]) + bytes(62)),
    "blocking_link": b"\x00" + cmd("reopen", b"\x01") + cmd("identify_tool", IDENTIFY)
    + cmd("close") + cmd("end"),
}

NOTICE_SEEDS = {
    "linux_path": b"/dev/hidraw3&vid_1a2b&pid_0001&mi_04",
    "windows_style": b"\\\\?\\HID#VID_1A2B&PID_0001&MI_04#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
    "bad_digits": b"vid_1g2b&pid_0001&mi_04",
    "no_marker": b"/dev/hidraw0&vid_1a2b&pid_0001",
    "vhid": b"vhid:kbd&vid_3c4d&pid_0002&mi_04",
}

# Report descriptors written out item by item.
VENDOR_65 = bytes([
    0x06, 0x00, 0xFF,  # Usage Page (vendor 0xFF00)
    0x09, 0x01,        # Usage (1)
    0xA1, 0x01,        # Collection (Application)
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,  # 64 bytes 0..255
    0x09, 0x01, 0x81, 0x02,  # Input
    0x09, 0x01, 0x91, 0x02,  # Output
    0xC0,
])
KEYBOARD = bytes([
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01,
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x08, 0x81, 0x03,
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,
    0x95, 0x01, 0x75, 0x03, 0x91, 0x03,
    0xA4, 0x85, 0x02, 0x95, 0x06, 0x75, 0x08, 0x81, 0x00, 0xB4,
    0xC0,
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x75, 0x10, 0x95, 0x01, 0x0A, 0x00, 0x02,
    0x81, 0x00, 0xC0,
])
DESCRIPTOR_SEEDS = {
    "iap_interface": VENDOR_65,
    "keyboard_two_collections": KEYBOARD,
    "long_item": bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xFE, 0x02, 0x10, 0xAA, 0xBB,
                        0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0]),
    "truncated": VENDOR_65[:-3],
}

PATH_SEEDS = {
    "iap": b"/dev/hidraw3&vid_1a2b&pid_0001&mi_04",
    "collection": b"/dev/hidraw12&vid_046d&pid_c52f&mi_01&col02",
    "node_only": b"/dev/hidraw0",
    "reordered": b"/dev/hidraw7&mi_04&pid_0001&vid_1a2b",
    "escape": b"/dev/hidraw1/../../etc/passwd&vid_1a2b",
}

# The command line (cli_fuzz.cpp): the same word list, in the same order.
CLI_WORDS = [
    "upgrade", "pack", "inspect", "hex2bin", "caps", "list", "info",
    "--json", "--trace", "trace.log", "--version", "--help", "-h",
    "--package", "--keyboard-a", "--keyboard-b", "-v", "--verbose",
    "--wait=0", "--wait", "0", "--port", "1-1", "1-2.3", "--port=", "--all", "--jobs", "2",
    "--settle", "1", "--embedded", "151", "152", "153", "-o", "--output", "--image",
    "--no-hex-check", "in.bin", "in.hex", "in.json", "out.bin", "-", "--", "", "x", "-1",
    "4294967296", "--json=1", "--package=in.bin", "-vv", "--wait=", "missing.bin",
]
PAD, SCRAMBLE, STDIN = 0x01, 0x02, 0x04


def cli_seed(words, flags=0, contents=b""):
    return bytes([len(words)] + [CLI_WORDS.index(w) for w in words] + [flags]) + contents


DESCRIPTION = (b'{"language": 0, "targets": {"dongle": true}, "image_format": "binary", '
               b'"start_address": "0x1000", "chip_type": "0x25", '
               b'"primary": {"vid": "0x4B45", "pid": "0x5A01"}, '
               b'"secondary": {"vid": "0x4B45", "pid": "0x5A02"}, "image": "in.bin"}')
CLI_SEEDS = {
    "upgrade_package": cli_seed(["upgrade", "--package", "in.bin", "--json"], SCRAMBLE,
                                PACKAGE_SEEDS["binary_upgrade"][2:]),
    "upgrade_slots": cli_seed(["upgrade", "--package", "in.bin", "--keyboard-a", "in.bin",
                               "--keyboard-b", "in.bin", "-v"], SCRAMBLE,
                              PACKAGE_SEEDS["hex_upgrade"][2:]),
    "upgrade_port": cli_seed(["upgrade", "--port", "1-2.3", "--wait=0"]),
    "upgrade_all": cli_seed(["upgrade", "--all", "--jobs", "2", "--json"]),
    "header_file": cli_seed(["inspect", "in.bin", "--json"], SCRAMBLE, PACKAGE_SEEDS["rewrites"][2:]),
    "header_stdin": cli_seed(["inspect", "-"], SCRAMBLE | STDIN, PACKAGE_SEEDS["keyboard_a"][2:]),
    "header_embedded": cli_seed(["inspect", "--embedded", "151", "--json"]),
    "hex2bin": cli_seed(["hex2bin", "in.hex", "out.bin"], 0, HEX_SEEDS["low_address"]),
    "hex2bin_stdio": cli_seed(["hex2bin", "-", "-"], STDIN, HEX_SEEDS["relocated"]),
    "pack": cli_seed(["pack", "in.json", "-o", "out.bin"], 0, DESCRIPTION),
    "info": cli_seed(["--trace", "trace.log", "info", "--package", "in.bin", "--json"], SCRAMBLE,
                     PACKAGE_SEEDS["binary_upgrade"][2:]),
    "caps": cli_seed(["caps", "in.bin"], 0, VENDOR_65),
    "list": cli_seed(["list", "--json"]),
    "help": cli_seed(["upgrade", "--help"]),
}

# The signed test vector of tests/package/bundle_test.cpp.
VECTOR_MANIFEST = (
    b'{"format":1,"product":"Fixed vector","release":"1.0","devices":[{"vid":19269,'
    b'"pid":23057},{"vid":19269,"pid":23058}],"resources":[{"id":152,"length":64,'
    b'"sha256":"39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"}]}\n')
VECTOR_KEY_ID = bytes.fromhex("f493543c484aefe44ce8deb2b3b011cddf98ef118fc27994e56781218f952885")
VECTOR_SIGNATURE = bytes.fromhex(
    "30440220234e176f09f899102b572e7da9f92c6f402d904f80f3a9f08b9af196a64d14120220760043906126c4af"
    "56865e845950430b26387aa332755167f6e2c5c65c94ffd4")
VECTOR_PUBLIC_KEY = (
    b"-----BEGIN PUBLIC KEY-----\n"
    b"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+G26Lb77lfS7rn1yYrir8DBmoq/Z\n"
    b"pFGVzAt7GI0n2bI/WKNZGCTo0frwz3b+Ho0kaaqFNu9VuNSxBkJObqZouQ==\n"
    b"-----END PUBLIC KEY-----\n")
VECTOR_RESOURCE = bytes((i * 7 + 3) & 0xFF for i in range(64))


def vector_bundle():
    return (b"KEZBUNDL" + struct.pack("<II", 1, len(VECTOR_MANIFEST)) + VECTOR_MANIFEST +
            VECTOR_KEY_ID + struct.pack("<H", len(VECTOR_SIGNATURE)) + VECTOR_SIGNATURE +
            VECTOR_RESOURCE)


def vector_spki():
    import base64
    body = b"".join(VECTOR_PUBLIC_KEY.splitlines()[1:-1])
    return base64.b64decode(body)


# Byte 0 chooses the reader (bundle_fuzz.cpp).
BUNDLE_SEEDS = {
    "bundle": b"\x00" + vector_bundle(),
    "signed_here": b"\x01" + struct.pack("<H", len(VECTOR_MANIFEST)) + VECTOR_MANIFEST +
                   VECTOR_RESOURCE,
    "manifest": b"\x02" + VECTOR_MANIFEST,
    "public_key": b"\x03" + VECTOR_PUBLIC_KEY,
    "signature_der": b"\x04" + VECTOR_SIGNATURE,
    "spki_der": b"\x04" + vector_spki(),
}

TARGETS = {
    "hex_to_bin": HEX_SEEDS,
    "package": PACKAGE_SEEDS,
    "replies": REPLIES_SEEDS,
    "notice_name": NOTICE_SEEDS,
    "hid_descriptor": DESCRIPTOR_SEEDS,
    "hidraw_path": PATH_SEEDS,
    "cli": CLI_SEEDS,
    "bundle": BUNDLE_SEEDS,
}


def check_cli_words():
    # The seeds pick words by their place in the harness's list.
    with open(os.path.join(HERE, "cli_fuzz.cpp")) as f:
        text = f.read()
    block = text[text.index("kWords[] = {"):text.index("};", text.index("kWords[] = {"))]
    if re.findall(r'"((?:[^"\\]|\\.)*)"', block) != CLI_WORDS:
        sys.exit("make_seeds.py: CLI_WORDS differs from kWords in cli_fuzz.cpp")


def main():
    check_cli_words()
    for target, seeds in TARGETS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
