#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a raw image and a list of valid, mixed Vortan relocations for it.

Usage: make-workload.py IMAGE LIST [ENTRIES] [IMAGE_BYTES] [BASE]

Offsets are random inside the image; values are random inside the range each
type accepts. Most numbers are JSON integers; doubleword values and every
tenth entry are strings in 0x hex, as a hand-edited list would have them.
"""
import random
import sys

# (type, field width in bytes, lowest, highest, step) for a given base.
def table(base):
    return [
        (1, 1, 0, 0xFF, 1),
        (2, 2, 0, 0xFFFF, 1),
        (3, 4, 0, (1 << 20) - 1, 1),
        (4, 4, 0, 0xFFFFFFFF, 1),
        (5, 8, 0, (1 << 64) - 1, 1),
        (6, 2, base, base + 0xFFFF * 4, 4),
        (7, 4, 0, ((1 << 18) - 1) * 4, 4),
        (8, 4, 0, ((1 << 19) - 1) * 4, 4),
        (9, 4, base, base + 0xFFFF * 4, 4),
        (14, 2, 0, 0xFFFF * 8, 8),
        (15, 2, 0, 0xFFFF * 16, 16),
        (16, 2, 0, 0xFFFF * 32, 32),
        (17, 4, 0, (1 << 21) - 1, 1),
    ]

# Roughly what a linker emits: mostly word fields and words.
WEIGHTS = {1: 1, 2: 3, 3: 10, 4: 20, 5: 4, 6: 3, 7: 8, 8: 8, 9: 10, 14: 2, 15: 2, 16: 2, 17: 8}


def main():
    image_path, list_path = sys.argv[1], sys.argv[2]
    entries = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 20
    size = int(sys.argv[4], 0) if len(sys.argv) > 4 else 1 << 20
    base = int(sys.argv[5], 0) if len(sys.argv) > 5 else 0x4C000
    rng = random.Random(20240610)
    kinds = table(base)
    weights = [WEIGHTS[k[0]] for k in kinds]
    with open(image_path, "wb") as image:
        image.write(rng.randbytes(size))
    with open(list_path, "w") as out:
        out.write("[\n")
        for i in range(entries):
            rtype, width, lowest, highest, step = rng.choices(kinds, weights)[0]
            offset = rng.randrange(0, size - width + 1)
            value = lowest + step * rng.randrange(0, (highest - lowest) // step + 1)
            text = f'"{value:#x}"' if rtype == 5 or i % 10 == 0 else str(value)
            sep = "," if i + 1 < entries else ""
            out.write(f'  {{"offset": {offset}, "type": {rtype}, "value": {text}}}{sep}\n')
        out.write("]\n")


if __name__ == "__main__":
    main()
