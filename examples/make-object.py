#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a small Vortan relocatable object, as an assembler for it would.

Usage: make-object.py OBJECT

.text holds four instruction words, .data a pointer slot and a halfword, and
.bss 16 bytes between them; start is defined in .text, table in .data, and
ext is left undefined. .rela.text and .rela.data hold one entry per field.
"""
import struct
import sys

VORTAN = 0x8245  # e_machine; the processor has no assigned number


def main():
    text = struct.pack("<4I", 0xFFF00000, 0xFFF80000, 0xFFF0F000, 0)
    data = bytes(10)
    # name, binding, section index, value
    symbols = [("", 0, 0, 0), ("start", 1, 1, 0), ("table", 1, 4, 0), ("ext", 1, 0, 0)]
    # section index, entries (offset, type, symbol, addend)
    rela_text = [(0, 3, 1, 0x100), (4, 8, 2, 8), (8, 9, 2, 0), (12, 4, 3, 0)]
    rela_data = [(0, 5, 1, 0xC), (8, 2, 0, 0x1234)]

    strtab = b"\0" + b"".join(name.encode() + b"\0" for name, *_ in symbols[1:])
    symtab = bytearray()
    at = 1
    for name, bind, shndx, value in symbols:
        symtab += struct.pack("<IBBHQQ", at if name else 0, bind << 4, 0, shndx, value, 0)
        at += len(name) + 1 if name else 0

    def rela(entries):
        return b"".join(struct.pack("<QQq", o, (s << 32) | t, a) for o, t, s, a in entries)

    # name, type, flags, contents, link, info, align, entsize
    sections = [
        (".text", 1, 6, text, 0, 0, 4, 0),  # PROGBITS, ALLOC|EXECINSTR
        (".rela.text", 4, 0x40, rela(rela_text), 6, 1, 8, 24),
        (".bss", 8, 3, b"", 0, 0, 8, 0),  # NOBITS, WRITE|ALLOC, 16 bytes
        (".data", 1, 3, data, 0, 0, 8, 0),
        (".rela.data", 4, 0x40, rela(rela_data), 6, 4, 8, 24),
        (".symtab", 2, 0, bytes(symtab), 7, 1, 8, 24),
        (".strtab", 3, 0, strtab, 0, 0, 1, 0),
        (".shstrtab", 3, 0, None, 0, 0, 1, 0),
    ]
    shstrtab = b"\0" + b"".join(s[0].encode() + b"\0" for s in sections)
    blob = bytearray(64)
    headers = bytearray(64)  # the null section
    name_at = 1
    for name, stype, flags, contents, link, info, align, entsize in sections:
        contents = shstrtab if contents is None else contents
        while len(blob) % 8:
            blob.append(0)
        size = 16 if stype == 8 else len(contents)
        headers += struct.pack("<IIQQQQIIQQ", name_at, stype, flags, 0, len(blob), size, link, info,
                               align, entsize)
        name_at += len(name) + 1
        blob += contents
    while len(blob) % 8:
        blob.append(0)
    shoff = len(blob)
    blob += headers
    blob[0:64] = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack(
        "<HHIQQQIHHHHHH", 1, VORTAN, 1, 0, 0, shoff, 0, 64, 0, 0, 64, len(sections) + 1,
        len(sections))
    with open(sys.argv[1], "wb") as out:
        out.write(blob)


main()
