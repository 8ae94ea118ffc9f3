#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a user would write instead of skarn-elf apply --list: load the list
with json, patch the image with struct.pack_into, no checks.

Usage: patch-with-python.py IMAGE LIST BASE
"""
import json
import struct
import sys

# type: (struct format, shift, relative to the base, mask for word fields or None)
FIELDS = {
    1: ("<B", 0, False, None),
    2: ("<H", 0, False, None),
    3: ("<I", 0, False, 0xFFFFF),
    4: ("<I", 0, False, None),
    5: ("<Q", 0, False, None),
    6: ("<H", 2, True, None),
    7: ("<I", 2, False, 0x3FFFF),
    8: ("<I", 2, False, 0x7FFFF),
    14: ("<H", 3, False, None),
    15: ("<H", 4, False, None),
    16: ("<H", 5, False, None),
    17: ("<I", 0, False, 0x1FFFFF),
}


def number(n):
    return n if isinstance(n, int) else int(n, 0)


def main():
    image_path, list_path, base = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    with open(image_path, "rb") as f:
        image = bytearray(f.read())
    with open(list_path) as f:
        entries = json.load(f)
    for e in entries:
        offset, rtype, value = number(e["offset"]), number(e["type"]), number(e["value"])
        if rtype == 0:
            continue
        if rtype == 9:
            q = (value - base) >> 2
            (word,) = struct.unpack_from("<I", image, offset)
            word = (word & ~0xF0FFF) | (q & 0xFFF) | ((q >> 12) & 0xF) << 16
            struct.pack_into("<I", image, offset, word & 0xFFFFFFFF)
            continue
        fmt, shift, relative, mask = FIELDS[rtype]
        field = ((value - base) if relative else value) >> shift
        if mask is not None:
            (word,) = struct.unpack_from(fmt, image, offset)
            field = (word & ~mask) | (field & mask)
        struct.pack_into(fmt, image, offset, field)
    with open(image_path, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
