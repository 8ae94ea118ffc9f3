#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes two relocatable objects of the same shape for timing image building.

Usage: make-objects.py VORTAN_OBJECT X86_ASSEMBLY EXPECTED_IMAGE [ENTRIES] [SYMBOLS] [BASE]

VORTAN_OBJECT is an ELF64 Vortan object: one .text of 4 bytes per entry,
SYMBOLS global symbols spread evenly over it, and a .rela.text with one entry
per instruction word, each valid at BASE (types 4, 17, 3, 8 and 7).
X86_ASSEMBLY is the same for x86-64, to be assembled with `as --64`: the same
section size, symbols and number of RELA entries (R_X86_64_32).
EXPECTED_IMAGE is the image `skarn-elf image --base BASE` must write, worked
out here field by field.
"""
import random
import struct
import sys

VORTAN = 0x8245


def main():
    vortan_path, x86_path, expected_path = sys.argv[1:4]
    entries = int(sys.argv[4], 0) if len(sys.argv) > 4 else 1 << 20
    symbols = int(sys.argv[5], 0) if len(sys.argv) > 5 else 4096
    base = int(sys.argv[6], 0) if len(sys.argv) > 6 else 0x10000
    random.seed(20261218)
    text_size = 4 * entries
    spacing = text_size // symbols
    values = [base + i * spacing for i in range(symbols)]
    # Symbols low enough for the narrow fields (values below 1 MiB).
    low = max(1, sum(1 for v in values if v + 256 < (1 << 20)))

    relocations = []
    for k in range(entries):
        kind = random.random()
        if kind < 0.6:
            rtype, sym = 4, random.randrange(symbols)
        else:
            rtype = random.choice((17, 3, 8, 7))
            sym = random.randrange(low)
        relocations.append((4 * k, rtype, sym, 4 * random.randrange(64)))

    text = random.randbytes(text_size)
    write_vortan(vortan_path, text, spacing, symbols, relocations)
    write_x86(x86_path, text_size, spacing, symbols, relocations)
    write_expected(expected_path, text, values, relocations)


# Field bits (mask, shift) of the word types used, with the value placed as value >> shift.
FIELDS = {4: (0xFFFFFFFF, 0), 17: ((1 << 21) - 1, 0), 3: ((1 << 20) - 1, 0),
          8: ((1 << 19) - 1, 2), 7: ((1 << 18) - 1, 2)}


def write_expected(path, text, values, relocations):
    image = bytearray(text)
    for offset, rtype, sym, addend in relocations:
        mask, shift = FIELDS[rtype]
        value = values[sym] + addend
        assert value % (1 << shift) == 0 and (value >> shift) <= mask
        (word,) = struct.unpack_from("<I", image, offset)
        struct.pack_into("<I", image, offset, (word & ~mask) | (value >> shift))
    with open(path, "wb") as out:
        out.write(image)


def write_vortan(path, text, spacing, symbols, relocations):
    names = b"\0" + b"".join(b"sym_%d\0" % i for i in range(symbols))
    symtab = bytearray(24)  # the null symbol
    at = 1
    for i in range(symbols):
        symtab += struct.pack("<IBBHQQ", at, 0x10, 0, 1, i * spacing, 0)  # GLOBAL NOTYPE in .text
        at += len(b"sym_%d" % i) + 1
    rela = bytearray()
    for offset, rtype, sym, addend in relocations:
        rela += struct.pack("<QQq", offset, ((sym + 1) << 32) | rtype, addend)
    section_names = [b"", b".text", b".rela.text", b".symtab", b".strtab", b".shstrtab"]
    shstrtab = b"\0".join(section_names) + b"\0"
    name_at = [0]
    for name in section_names[1:]:
        name_at.append(shstrtab.index(b"\0" + name + b"\0") + 1)

    contents = [b"", text, bytes(rela), bytes(symtab), names, shstrtab]
    offsets, blob = [], bytearray(64)
    for data in contents:
        while len(blob) % 8:
            blob.append(0)
        offsets.append(len(blob))
        blob += data
    while len(blob) % 8:
        blob.append(0)
    shoff = len(blob)
    headers = [
        (0, 0, 0, 0, 0, 0, 0, 0, 0),
        (1, 6, offsets[1], len(text), 0, 0, 4, 0),  # PROGBITS, ALLOC|EXECINSTR
        (4, 0x40, offsets[2], len(rela), 3, 1, 8, 24),  # RELA, INFO_LINK
        (2, 0, offsets[3], len(symtab), 4, 1, 8, 24),  # SYMTAB
        (3, 0, offsets[4], len(names), 0, 0, 1, 0),
        (3, 0, offsets[5], len(shstrtab), 0, 0, 1, 0),
    ]
    for i, h in enumerate(headers):
        if i == 0:
            blob += bytes(64)
            continue
        stype, flags, offset, size, link, info, align, entsize = h
        blob += struct.pack("<IIQQQQIIQQ", name_at[i], stype, flags, 0, offset, size, link, info,
                            align, entsize)
    ident = b"\x7fELF\x02\x01\x01" + bytes(9)
    blob[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", 1, VORTAN, 1, 0, 0, shoff, 0, 64, 0, 0, 64,
                                     len(headers), 5)
    with open(path, "wb") as out:
        out.write(blob)


def write_x86(path, text_size, spacing, symbols, relocations):
    lines = ["\t.text"]
    lines += ["\t.globl sym_%d" % i for i in range(symbols)]
    words_per_symbol = spacing // 4
    for offset, _, sym, addend in relocations:
        word = offset // 4
        if word % words_per_symbol == 0 and word // words_per_symbol < symbols:
            lines.append("sym_%d:" % (word // words_per_symbol))
        lines.append("\t.long sym_%d+%d" % (sym, addend))
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


main()
