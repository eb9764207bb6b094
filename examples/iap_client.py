#!/usr/bin/env python3
"""Drive libmcuprogramiap.so from Python with ctypes (standard library only).

Finds a device in its boot mode by identifiers and chip type, identifies it,
reads its device information, erases, programs and verifies an image, and ends
the download:

    iap_client.py --lib /path/to/libmcuprogramiap.so \
        --vid 0x1234 --pid 0x5678 --chip 0x25 --image firmware.bin

The library is found through --lib, else the MCUPROGRAMIAP_LIB environment
variable, else the system's library search path. Set IAP_VHID_DIR to a
virtual HID bus directory to talk to the device simulator instead of real
hardware.
"""

import argparse
import ctypes
import os
import sys


class DeviceInfo(ctypes.Structure):
    """The 8-byte device information record."""

    _fields_ = [
        ("InfoLong", ctypes.c_uint32),
        ("InfoShort", ctypes.c_uint16),
        ("ChipCode", ctypes.c_uint8 * 2),
    ]


u8, u16, u32, c_int = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int
u8p = ctypes.POINTER(ctypes.c_uint8)

# name: (restype, argtypes) for all 23 functions of the C interface.
SIGNATURES = {
    "McuProgramIAP_SearchDev": (c_int, []),
    "McuProgramIAP_SearchDevEx": (c_int, [u16, u16]),
    "McuProgramIAP_SearchDevChipType": (c_int, [u8, u16, u16]),
    "McuProgramIAP_SearchDevDe": (c_int, []),
    "McuProgramIAP_SearchDevEnp": (c_int, [u8]),
    "McuProgramIAP_SearchDevDeGet": (
        c_int, [ctypes.c_char_p, u32, ctypes.POINTER(u16), ctypes.POINTER(u16)]),
    "McuProgramIAP_CloseDevice": (None, []),
    "McuProgramIAP_GetFirmwareCnt": (c_int, []),
    "McuProgramIAP_GetFirmwareCnt_KEZ": (c_int, []),
    "McuProgramIAP_GetDevInfo": (c_int, [u8, ctypes.POINTER(DeviceInfo)]),
    "McuProgramIAP_Erase": (c_int, [u16, u16]),
    "McuProgramIAP_End": (c_int, []),
    "McuProgramIAP_Restart": (c_int, []),
    "McuProgramIAP_DeleteInfo": (c_int, []),
    "McuProgramIAP_SetDefault": (c_int, []),
    "McuProgramIAP_SetChannel": (c_int, [u8]),
    "McuProgramIAP_SetPower": (c_int, [u8]),
    "McuProgramIAP_SetCapacitance": (c_int, [u8]),
    "McuProgramIAP_SetVIDPID": (c_int, [u16, u16]),
    "McuProgramIAP_SetDevCHR": (c_int, [u8, u8p, u8]),
    "McuProgramIAP_Program": (c_int, [u8p, u32, u8, u16]),
    "McuProgramIAP_Verify": (c_int, [u8p, u32, u8, u16]),
    "McuProgramIAP_GetProgress": (c_int, []),
}

FORMAT_BINARY = 1
FORMAT_HEX = 0
ERASE_UNIT = 4096  # the devices erase in 4 KiB units


class IapError(Exception):
    pass


def load_library(path):
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def check(ok, step):
    if not ok:
        raise IapError(step + " failed")


def download(lib, vid, pid, chip, image, image_format, address):
    name = ctypes.create_string_buffer(128)
    found_vid, found_pid = u16(0), u16(0)
    if lib.McuProgramIAP_SearchDevDeGet(name, len(name), ctypes.byref(found_vid), ctypes.byref(found_pid)):
        print("present: %r %04x:%04x" % (name.value.decode("utf-8", "replace"),
                                          found_vid.value, found_pid.value))

    check(lib.McuProgramIAP_SearchDevChipType(chip, vid, pid), "search for the device in boot mode")
    ident = lib.McuProgramIAP_GetFirmwareCnt_KEZ()
    check(ident != 0, "identification")
    info = DeviceInfo()
    check(lib.McuProgramIAP_GetDevInfo(1, ctypes.byref(info)), "device information")
    print("identification %d, chip %02x %02x" % (ident, info.ChipCode[0], info.ChipCode[1]))
    check(info.ChipCode[0] == chip, "chip type check")

    data = (ctypes.c_uint8 * len(image)).from_buffer_copy(image)
    units = (len(image) + ERASE_UNIT - 1) // ERASE_UNIT
    check(lib.McuProgramIAP_Erase(address, units), "erase")
    check(lib.McuProgramIAP_Program(data, len(image), image_format, address), "programming")
    print("progress %d%%" % lib.McuProgramIAP_GetProgress())
    check(lib.McuProgramIAP_Verify(data, len(image), image_format, address), "verification")
    check(lib.McuProgramIAP_End(), "end of download")
    print("progress %d%%" % lib.McuProgramIAP_GetProgress())


def number(text):
    return int(text, 0)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", default=os.environ.get("MCUPROGRAMIAP_LIB", "libmcuprogramiap.so.2"),
                        help="path of libmcuprogramiap.so")
    parser.add_argument("--vid", type=number, required=True)
    parser.add_argument("--pid", type=number, required=True)
    parser.add_argument("--chip", type=number, required=True, help="chip type the device must report")
    parser.add_argument("--image", required=True, help="firmware image file")
    parser.add_argument("--format", choices=["bin", "hex"], default="bin")
    parser.add_argument("--address", type=number, default=0x1000, help="flash start address")
    args = parser.parse_args(argv)

    with open(args.image, "rb") as f:
        image = f.read()
    if not image:
        parser.error("the image is empty")
    try:
        lib = load_library(args.lib)
    except OSError as e:
        print("cannot load %s: %s" % (args.lib, e), file=sys.stderr)
        return 2
    try:
        download(lib, args.vid, args.pid, args.chip, image,
                 FORMAT_BINARY if args.format == "bin" else FORMAT_HEX, args.address)
    except IapError as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    finally:
        lib.McuProgramIAP_CloseDevice()
    print("done: %d bytes programmed and verified" % len(image))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
