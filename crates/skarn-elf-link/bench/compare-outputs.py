#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that two linked twins of a job hold the same program.

Usage: compare-outputs.py [--every N] [--sections NAME,...] VORTAN_EXECUTABLE X86_EXECUTABLE

The twins' inputs have the same bytes and the same entries in the same places
(make-link-jobs.py), so two correct links lay out each output section with
the same size and every field at the same offset in it, and each field points
to the same place: the same output section and the same offset in it,
whatever address each linker chose for that section. This reads every 4-byte
word (or every Nth) of each section named (default .text, .rodata, .data),
takes a nonzero one for an address and compares where it points, and compares
the sizes of those sections (and notes a difference in that of .bss). Within .bss only the section is
compared: lld puts the common symbols in front of the input .bss sections,
GNU ld and skarn-elf after them, and mold in a .common section after .bss,
which counts as part of .bss here. A difference is printed with its place and
the exit status is 1.
"""
import argparse
import bisect
import struct
import sys


def sections(path):
    """{name: (address, size, contents or None)} of the allocated sections of an ELF64 file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:6] != b"\x7fELF\x02\x01":
        sys.exit("%s: not a little-endian ELF64 file" % path)
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + k * shentsize) for k in range(shnum)]
    names = headers[shstrndx]
    found = {}
    for name, stype, flags, addr, offset, size, *_ in headers:
        if not flags & 2:  # SHF_ALLOC
            continue
        end = data.index(b"\0", names[4] + name)
        label = data[names[4] + name:end].decode()
        found[label] = (addr, size, None if stype == 8 else data[offset:offset + size])
    return found


class Places:
    """Where an address lies: (output section, offset), by the sections' addresses."""

    def __init__(self, found):
        spans = sorted((addr, size, name) for name, (addr, size, _) in found.items() if size)
        self.starts = [s[0] for s in spans]
        self.spans = spans

    def of(self, address):
        at = bisect.bisect_right(self.starts, address) - 1
        if at >= 0:
            start, size, name = self.spans[at]
            # One past the end is a place too: the end of a table, say.
            if address <= start + size:
                return (".bss" if name == ".common" else name), address - start
        return None, address


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--every", type=int, default=1, help="compare every Nth word")
    parser.add_argument("--sections", default=".text,.rodata,.data")
    parser.add_argument("vortan")
    parser.add_argument("x86")
    args = parser.parse_args()
    ours, theirs = sections(args.vortan), sections(args.x86)
    for found in (ours, theirs):
        if ".common" in found and ".bss" in found:
            bss, common = found[".bss"], found[".common"]
            found[".bss"] = (bss[0], common[0] + common[1] - bss[0], None)
    our_places, their_places = Places(ours), Places(theirs)
    problems = 0

    def problem(text):
        nonlocal problems
        problems += 1
        if problems <= 10:
            print("compare-outputs: " + text)

    names = args.sections.split(",")
    for name in names + [".bss"]:
        a, b = ours.get(name), theirs.get(name)
        if name == ".bss" and a and b and a[1] != b[1]:
            # Commons in another order pad differently, and mold gives a
            # common the size of one definition, not the largest.
            print("compare-outputs: note: .bss (with the commons) is %#x bytes in %s, %#x in %s"
                  % (a[1], args.vortan, b[1], args.x86))
            continue
        if (a is None) != (b is None) or (a and a[1] != b[1]):
            problem("%s: size %s in %s, %s in %s" % (name, a and hex(a[1]), args.vortan,
                                                      b and hex(b[1]), args.x86))
    compared = 0
    for name in names:
        if name not in ours or name not in theirs or ours[name][1] != theirs[name][1]:
            continue
        ours_words = memoryview(ours[name][2])[:ours[name][1] // 4 * 4].cast("I")
        theirs_words = memoryview(theirs[name][2])[:theirs[name][1] // 4 * 4].cast("I")
        for k in range(0, len(ours_words), args.every):
            a, b = ours_words[k], theirs_words[k]
            if a == b == 0:
                continue
            compared += 1
            pa, pb = our_places.of(a), their_places.of(b)
            if pa != pb and not (pa[0] == pb[0] == ".bss"):
                problem("%s+%#x: %#x (%s+%#x) against %#x (%s+%#x)" % (
                    name, 4 * k, a, pa[0], pa[1], b, pb[0], pb[1]))
    if problems:
        print("compare-outputs: %d differences in %d words compared" % (problems, compared))
        return 1
    print("compare-outputs: same layout and %d nonzero words point to the same places" % compared)
    return 0


if __name__ == "__main__":
    sys.exit(main())
