#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a link job twice, as Vortan objects and as x86-64 assembly of the same shape.

Usage: make-link-jobs.py [--objects N] [--members M] [--entries E] [--functions F]
                         [--split-sections] [--seed S] [--jobs P] OUT
       make-link-jobs.py --count FILE...

OUT gets vortan/ with ELF64 Vortan objects (e_machine 0x8245, RELA, types 4
and 5) and x86/ with assembly for `as --64` (`.long sym` and `.quad sym`,
giving R_X86_64_32 and R_X86_64_64): N objects oNNNNN and M archive members
lib/mNNNNN, as .o or .s, and job.json with what was written. Both link
statically at a low address (-Ttext) with the entry `entry`.

Every object has global functions that call functions of other objects (and
one chain through all of them, as deep as there are objects), static
functions, read-only dispatch tables of pointers, global data with pointer
tables, .bss, common symbols shared between objects, calls to weak hooks that
some objects define weakly (one, or two) and some strongly, and calls through
weak references that nothing defines. Each call or load is a 4-byte entry
(type 4 / R_X86_64_32), each pointer an 8-byte one (type 5 / R_X86_64_64).
Objects call the functions of the first half of the members, so that exactly
that half is pulled in; the other half refer only to each other.

A quarter of each file's functions and data is reached from nothing but that
quarter, so that --gc-sections has something to drop; with --split-sections
(as -ffunction-sections -fdata-sections) each function and datum has a
section of its own.

The Vortan objects mirror what `as` writes for the twin: its sections (an
empty .text, .data and .bss included), its symbols (a section symbol for each
section that a reference to a local symbol or label is made against, named
local symbols, the globals) and its entries one for one. --count prints the
numbers of objects, sections, symbols and entries in ELF64 files and ar
archives, so that the two sides can be compared after assembling.
"""
import argparse
import json
import math
import multiprocessing
import os
import random
import struct
import sys

VORTAN = 0x8245
R_VALUE32, R_VALUE64 = 4, 5  # Vortan's 4- and 8-byte value fields

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS = 1, 2, 3, 4, 8
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_INFO_LINK = 0x1, 0x2, 0x4, 0x40
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_SECTION = 0, 1, 2, 3
SHN_COMMON = 0xFFF2

KINDS = {  # flags, type, assembler flags and type
    "text": (SHF_ALLOC | SHF_EXECINSTR, SHT_PROGBITS, "ax", "@progbits"),
    "rodata": (SHF_ALLOC, SHT_PROGBITS, "a", "@progbits"),
    "data": (SHF_ALLOC | SHF_WRITE, SHT_PROGBITS, "aw", "@progbits"),
    "bss": (SHF_ALLOC | SHF_WRITE, SHT_NOBITS, "aw", "@nobits"),
}
# The sections `as` always makes, empty or not, in its order.
STANDARD = ((".text", "text"), (".data", "data"), (".bss", "bss"))


class Section:
    """One section being written on both sides at once: the assembly lines,
    and for the Vortan object its size, labels and entries."""

    def __init__(self, name, kind, align):
        self.name, self.kind, self.align = name, kind, align
        self.size = 0
        self.lines = []
        self.relocs = []  # (offset, type, target, addend); target a global name or a Label

    def fill(self, count):
        if count:
            self.lines.append("\t.%s %d" % ("skip" if self.kind == "bss" else "zero", count))
            self.size += count

    def pad(self, align):
        self.fill(-self.size % align)

    def ref(self, width, target, addend=0):
        if width == 8:
            self.pad(8)
        name = target.name if isinstance(target, Label) else target
        directive = ".quad" if width == 8 else ".long"
        self.lines.append("\t%s %s+%d" % (directive, name, addend) if addend else
                          "\t%s %s" % (directive, name))
        self.relocs.append((self.size, R_VALUE64 if width == 8 else R_VALUE32, target, addend))
        self.size += width


class Label:
    """A local symbol (in the symbol table) or an assembler-local .L label
    (not): references to either are made against its section's symbol."""

    __slots__ = ("name", "section", "offset")

    def __init__(self, name):
        self.name, self.section, self.offset = name, None, 0

    def place(self, section):
        self.section, self.offset = section, section.size
        return self


class Unit:
    """One object file: its sections and symbols, written as both twins."""

    def __init__(self, split):
        self.split = split
        self.sections = []
        self.by_name = {}
        self.defined = {}  # name -> (section, offset, size, type, binding)
        self.locals = []  # named local symbols, in order
        self.commons = []  # (name, size, align)
        self.common_names = set()
        self.weak_undefined = set()

    def section(self, kind, item):
        """The section an item of `kind` goes to: its own with split sections."""
        if self.split:
            name = ".%s.%s" % (kind, item)
        else:
            name = "." + kind
        section = self.by_name.get(name)
        if section is None:
            section = Section(name, kind, 4 if kind == "text" else 8)
            self.by_name[name] = section
            self.sections.append(section)
            section.lines.append("\t.section %s,\"%s\",%s" % ((name,) + KINDS[kind][2:]))
            section.lines.append("\t.p2align %d" % (2 if kind == "text" else 3))
        return section

    def begin(self, section, name, binding, kind, label=None):
        """Starts the symbol `name` at the end of `section`; a local one is
        `label`, which references may have been made to already."""
        if binding == STB_GLOBAL:
            section.lines.append("\t.globl " + name)
        elif binding == STB_WEAK:
            section.lines.append("\t.weak " + name)
        section.lines.append("\t.type %s,@%s" % (name, "function" if kind == STT_FUNC else "object"))
        section.lines.append(name + ":")
        if binding == STB_LOCAL:
            self.locals.append(name)
            label.place(section)
        self.defined[name] = [section, section.size, 0, kind, binding]

    def end(self, name):
        entry = self.defined[name]
        entry[2] = entry[0].size - entry[1]
        entry[0].lines.append("\t.size %s,%d" % (name, entry[2]))

    def local_label(self, section, label):
        section.lines.append(label.name + ":")
        label.place(section)

    def common(self, name, size, align):
        self.commons.append((name, size, align))
        self.common_names.add(name)

    # -- the assembly twin

    def assembly(self):
        head = ["\t.weak " + name for name in sorted(self.weak_undefined)]
        head += ["\t.comm %s,%d,%d" % common for common in self.commons]
        body = [line for section in self.sections for line in section.lines]
        return "\n".join(head + body) + "\n"

    # -- the Vortan twin

    def vortan(self):
        """The ELF64 Vortan object, and its numbers of sections, symbols and entries."""
        # Sections in as's order: .text, .data, .bss, then the others as met,
        # each followed by its .rela.
        order = [self.by_name.get(name) or Section(name, kind, 1) for name, kind in STANDARD]
        standard = {name for name, _ in STANDARD}
        order += [s for s in self.sections if s.name not in standard]
        headers = [None]  # (name, type, flags, data or size, link, info, align, entsize)
        index_of = {}
        for section in order:
            index_of[id(section)] = len(headers)
            flags, stype = KINDS[section.kind][:2]
            headers.append([section.name, stype, flags,
                            section.size if stype == SHT_NOBITS else bytes(section.size),
                            0, 0, section.align, 0])
            if section.relocs:
                headers.append(["__rela", section])

        # Symbols: null, section symbols that entries are made against, named
        # locals, then globals (defined, common, undefined) as first met.
        targets = {id(r[2].section) for s in order for r in s.relocs if isinstance(r[2], Label)}
        used_sections = [section for section in order if id(section) in targets]
        symbols = [(0, 0, 0, 0, 0)]  # name, info, shndx, value, size
        names = bytearray(b"\0")

        def name_at(name):
            at = len(names)
            names.extend(name.encode() + b"\0")
            return at

        section_symbol = {}
        for section in used_sections:
            section_symbol[id(section)] = len(symbols)
            symbols.append((0, (STB_LOCAL << 4) | STT_SECTION, index_of[id(section)], 0, 0))
        for name in self.locals:
            section, offset, size, kind, _ = self.defined[name]
            symbols.append((name_at(name), (STB_LOCAL << 4) | kind, index_of[id(section)], offset,
                            size))
        first_global = len(symbols)
        global_index = {}
        for name, (section, offset, size, kind, binding) in self.defined.items():
            if binding != STB_LOCAL:
                global_index[name] = len(symbols)
                symbols.append((name_at(name), (binding << 4) | kind, index_of[id(section)],
                                offset, size))
        for name, size, align in self.commons:
            global_index[name] = len(symbols)
            symbols.append((name_at(name), (STB_GLOBAL << 4) | STT_OBJECT, SHN_COMMON, align, size))
        for section in order:
            for _, _, target, _ in section.relocs:
                if isinstance(target, Label) or target in global_index:
                    continue
                global_index[target] = len(symbols)
                binding = STB_WEAK if target in self.weak_undefined else STB_GLOBAL
                symbols.append((name_at(target), (binding << 4) | STT_NOTYPE, 0, 0, 0))

        entries = 0
        for at, header in enumerate(headers):
            if header is None or header[0] != "__rela":
                continue
            section = header[1]
            rela = bytearray()
            for offset, rtype, target, addend in section.relocs:
                if isinstance(target, Label):
                    symbol, addend = section_symbol[id(target.section)], target.offset + addend
                else:
                    symbol = global_index[target]
                rela += struct.pack("<QQq", offset, (symbol << 32) | rtype, addend)
            entries += len(section.relocs)
            headers[at] = [".rela" + section.name, SHT_RELA, SHF_INFO_LINK, bytes(rela), "symtab",
                           index_of[id(section)], 8, 24]
        symtab_index = len(headers)
        symtab = b"".join(struct.pack("<IBBHQQ", n, info, 0, shndx, value, size)
                          for n, info, shndx, value, size in symbols)
        headers.append([".symtab", SHT_SYMTAB, 0, symtab, symtab_index + 1, first_global, 8, 24])
        headers.append([".strtab", SHT_STRTAB, 0, bytes(names), 0, 0, 1, 0])
        headers.append([".shstrtab", SHT_STRTAB, 0, None, 0, 0, 1, 0])
        shstrtab = bytearray(b"\0")
        name_offsets = [0]
        for header in headers[1:]:
            name_offsets.append(len(shstrtab))
            shstrtab.extend(header[0].encode() + b"\0")
        headers[-1][3] = bytes(shstrtab)

        blob = bytearray(64)
        table = bytearray(64)  # the null section header
        for at, header in enumerate(headers[1:], 1):
            _, stype, flags, data, link, info, align, entsize = header
            if link == "symtab":
                link = symtab_index
            blob.extend(bytes(-len(blob) % max(align, 1)))
            offset = len(blob)
            if stype == SHT_NOBITS:
                size = data
            else:
                size = len(data)
                blob.extend(data)
            table += struct.pack("<IIQQQQIIQQ", name_offsets[at], stype, flags, 0, offset, size,
                                 link, info, align, entsize)
        blob.extend(bytes(-len(blob) % 8))
        shoff = len(blob)
        blob.extend(table)
        ident = b"\x7fELF\x02\x01\x01" + bytes(9)
        blob[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", 1, VORTAN, 1, 0, 0, shoff, 0, 64, 0, 0,
                                         64, len(headers), len(headers) - 1)
        return bytes(blob), (len(headers), len(symbols), entries)


# ---------------------------------------------------------------------------
# The job's shape


class Shape:
    """The names and numbers every file of the job agrees on."""

    def __init__(self, args):
        self.objects, self.members = args.objects, args.members
        self.pulled = args.members // 2
        self.split = args.split_sections
        self.seed = args.seed
        self.functions = args.functions  # global functions per object
        self.statics = max(1, args.functions // 4)
        self.data = max(1, args.functions // 2)
        self.rodata = max(1, args.functions // 2)
        self.bss = max(1, args.functions // 4)
        self.hooks = max(1, args.objects // 5)
        self.common_names = max(1, args.objects * 2)
        # Members are smaller: half the functions and data, a third of the entries.
        per_object = args.entries / (args.objects + args.members / 3)
        self.object_entries = per_object
        self.member_entries = per_object / 3

    @staticmethod
    def live(count):
        """How many of `count` items are reached from the entry (the rest only from each other)."""
        return max(1, math.ceil(count * 3 / 4))


def spread(total, weights):
    """`total` split in proportion to `weights`, in whole numbers that add up to it."""
    whole = sum(weights)
    shares = [int(total * w / whole) for w in weights]
    for k in range(total - sum(shares)):
        shares[k % len(shares)] += 1
    return shares


class Writer:
    """Fills one file: objects (index < shape.objects) and members alike."""

    def __init__(self, shape, index, member):
        self.shape, self.index, self.member = shape, index, member
        self.rng = random.Random(shape.seed * 1000003 + index * 2 + member)
        self.unit = Unit(shape.split)
        if member:
            self.functions = max(1, shape.functions // 2)
            self.statics = max(1, shape.statics // 2)
            self.data, self.rodata = max(1, shape.data // 2), max(1, shape.rodata // 2)
            self.bss = max(1, shape.bss // 2)
            self.entries = self.budget(shape.member_entries)
            self.prefix = "lib%d" % index
        else:
            self.functions, self.statics = shape.functions, shape.statics
            self.data, self.rodata, self.bss = shape.data, shape.rodata, shape.bss
            self.entries = self.budget(shape.object_entries)
            self.prefix = "f%d" % index
        low, count = self.half()
        self.partners = [self.rng.randrange(1, count) if count > 1 else 0 for _ in range(8)]
        # Local symbols are referred to before they are written: their
        # section and offset are filled in when they are.
        self.rodata_labels = [Label(".Lr%d" % k) for k in range(self.rodata)]
        self.static_labels = [Label("s%s_%d" % (self.prefix, k)) for k in range(self.statics)]

    def budget(self, mean):
        # Whole entries per file whose sum over the job is the mean times the
        # files, without drawing from the random stream.
        return int((self.index + 1) * mean) - int(self.index * mean)

    # Names of other files' items.
    def function(self, file, k):
        return "f%d_%d" % (file, k)

    def member_function(self, member, k):
        return "lib%d_%d" % (member, k)

    def datum(self, file, k):
        return "d%d_%d" % (file, k)

    def member_datum(self, member, k):
        return "ld%d_%d" % (member, k)

    def bss_name(self, file, k):
        return "b%d_%d" % (file, k)

    def member_bss(self, member, k):
        return "lb%d_%d" % (member, k)

    def own(self, kind, k):
        """The global name of this file's k-th function, datum or bss item."""
        if self.member:
            return {"f": self.member_function, "d": self.member_datum,
                    "b": self.member_bss}[kind](self.index, k)
        return {"f": self.function, "d": self.datum, "b": self.bss_name}[kind](self.index, k)

    def live_class(self):
        """Whether this file's live items are linked at all: a member of the
        second half never is, and refers only to that half."""
        return not self.member or self.index < self.shape.pulled

    def half(self):
        """(first, count) of the files this one refers to: objects, or its half of the members."""
        shape = self.shape
        if not self.member:
            return 0, shape.objects
        if self.index < shape.pulled:
            return 0, shape.pulled
        return shape.pulled, shape.members - shape.pulled

    def other_file(self):
        """Another file of the same kind and half: a near one, or one of a
        few that this one uses, as a module calls its neighbours and a few
        libraries of the program."""
        low, count = self.half()
        if count == 1:
            return self.index
        if self.rng.random() < 0.6:
            step = self.rng.randint(1, min(4, count - 1))
        else:
            step = self.partners[self.rng.randrange(len(self.partners))]
        return low + (self.index - low + step) % count

    def pick(self, count):
        """One of `count` items, the first ones more often, as some functions are called more."""
        return min(self.rng.randrange(count), self.rng.randrange(count))

    # -- targets

    def call_target(self, live):
        """A function to call or point to: live code reaches only live items."""
        rng, shape = self.rng, self.shape
        functions = Shape.live(self.functions) if live else self.functions
        r = rng.random()
        if r < 0.55:
            other = self.other_file()
            count = self.functions
            k = self.pick(Shape.live(count) if live else count)
            return (self.member_function if self.member else self.function)(other, k)
        if r < 0.70:
            statics = Shape.live(self.statics) if live else self.statics
            return self.static_labels[rng.randrange(statics)]
        if r < 0.80 and not self.member:
            member = self.pick(shape.pulled)
            count = max(1, shape.functions // 2)
            return self.member_function(member, self.pick(Shape.live(count) if live else count))
        if r < 0.90:
            return "hook%d" % self.pick(shape.hooks)
        if r < 0.95:
            name = "opt%d" % self.pick(shape.hooks)
            self.unit.weak_undefined.add(name)
            return name
        return self.own("f", rng.randrange(functions))

    def load_target(self, live):
        """A datum to load the address of."""
        rng = self.rng
        r = rng.random()
        if r < 0.35:
            rodata = Shape.live(self.rodata) if live else self.rodata
            return self.rodata_labels[rng.randrange(rodata)]
        if r < 0.65:
            other = self.other_file() if rng.random() < 0.5 else self.index
            k = self.pick(Shape.live(self.data) if live else self.data)
            return (self.member_datum if self.member else self.datum)(other, k)
        if r < 0.85:
            other = self.other_file() if rng.random() < 0.5 else self.index
            k = self.pick(Shape.live(self.bss) if live else self.bss)
            return (self.member_bss if self.member else self.bss_name)(other, k)
        return self.common_name()

    def common_name(self):
        shape = self.shape
        return "c%d" % ((self.index * 3 + self.rng.randrange(4)) % shape.common_names)

    # -- the file

    def write(self):
        unit, shape, rng = self.unit, self.shape, self.rng
        # Commons: four names per object from a pool that neighbours share.
        if not self.member:
            for t in range(4):
                name = "c%d" % ((self.index * 3 + t) % shape.common_names)
                unit.common(name, 8 * (1 + (self.index + t) % 16), 8 << (t % 2))

        text_budget, data_budget, rodata_budget = spread(self.entries, [70, 20, 10])
        # Rodata and bss first: functions refer to them by label.
        for k, entries in enumerate(spread(rodata_budget, self.weights(self.rodata))):
            self.write_rodata(k, entries)
        for k in range(self.bss):
            section = unit.section("bss", self.own("b", k))
            unit.begin(section, self.own("b", k), STB_GLOBAL, STT_OBJECT)
            section.fill(8 * rng.randint(2, 128))
            unit.end(self.own("b", k))
        # Functions: the entry (object 0), the globals, the statics, the hooks defined here.
        bodies = [("f", k) for k in range(self.functions)] + [("s", k) for k in range(self.statics)]
        hooks = [] if self.member else self.hook_definitions()
        bodies += [("h", h) for h, _ in hooks]
        if self.index == 0 and not self.member:
            bodies.insert(0, ("entry", 0))
        weak = dict(hooks)
        for body, entries in zip(bodies, spread(text_budget, self.weights(len(bodies)))):
            self.write_function(body, entries, weak)
        for k, entries in enumerate(spread(data_budget, self.weights(self.data))):
            self.write_datum(k, entries)
        return unit

    def weights(self, count):
        return [self.rng.uniform(0.5, 1.5) for _ in range(count)]

    def hook_definitions(self):
        """The hooks this object defines: (hook, binding)."""
        shape, i = self.shape, self.index
        found = []
        for h in range(shape.hooks):
            at = h * 7
            if at % shape.objects == i:
                found.append((h, STB_WEAK))
            elif h % 2 == 0 and (at + 3) % shape.objects == i:
                found.append((h, STB_GLOBAL))
            elif h % 3 == 0 and (at + 5) % shape.objects == i:
                found.append((h, STB_WEAK))
        return found

    def write_rodata(self, k, entries):
        unit, rng = self.unit, self.rng
        section = unit.section("rodata", "r%s_%d" % (self.prefix, k))
        unit.local_label(section, self.rodata_labels[k])
        live = k < Shape.live(self.rodata)
        section.fill(rng.randrange(4, 64))  # a string, say
        for _ in range(entries):
            section.ref(8, self.call_target(live))  # a dispatch table
        section.pad(8)

    def write_datum(self, k, entries):
        unit, rng = self.unit, self.rng
        name = self.own("d", k)
        section = unit.section("data", name)
        unit.begin(section, name, STB_GLOBAL, STT_OBJECT)
        live = k < Shape.live(self.data)
        section.fill(8 * rng.randint(0, 2))
        for _ in range(entries):
            if rng.random() < 0.7:
                section.ref(8, self.call_target(live))
            else:
                section.ref(4, self.load_target(live))
        section.pad(8)
        unit.end(name)

    def write_function(self, body, entries, weak):
        unit, rng, shape = self.unit, self.rng, self.shape
        kind, k = body
        forced = []
        if kind == "entry":
            name, binding, live = "entry", STB_GLOBAL, True
            forced.append(self.function(0, 0))
            forced += ["hook%d" % h for h in range(0, shape.hooks, max(1, shape.hooks // 8))]
        elif kind == "f":
            name, binding = self.own("f", k), STB_GLOBAL
            live = k < Shape.live(self.functions) and self.live_class()
            forced += self.chain(k)
        elif kind == "s":
            name, binding = "s%s_%d" % (self.prefix, k), STB_LOCAL
            live = k < Shape.live(self.statics) and self.live_class()
        else:
            name, binding, live = "hook%d" % k, weak[k], True
        section = unit.section("text", name)
        unit.begin(section, name, binding, STT_FUNC, self.static_labels[k] if kind == "s" else None)
        for target in forced[:max(entries, len(forced))]:
            section.fill(4 * rng.randint(0, 2))
            section.ref(4, target)
        for _ in range(max(0, entries - len(forced))):
            section.fill(4 * rng.randint(0, 2))
            section.ref(4, self.call_target(live) if rng.random() < 0.6 else self.load_target(live))
        section.fill(4)  # the return
        unit.end(name)

    def chain(self, k):
        """The calls that make every live item reachable from the entry."""
        shape, forced = self.shape, []
        functions = Shape.live(self.functions)
        if k >= functions or not self.live_class():
            return forced
        if k == 0:
            if not self.member:
                # Through every object in turn, and into one pulled member.
                if self.index + 1 < shape.objects:
                    forced.append(self.function(self.index + 1, 0))
                if shape.pulled:
                    forced.append(self.member_function(self.index % shape.pulled, 0))
        if k + 1 < functions:
            forced.append(self.own("f", k + 1))
        # The live statics, data, rodata and bss of this file, spread over its live functions.
        for count, target in ((self.statics, lambda j: self.static_labels[j]),
                              (self.data, lambda j: self.own("d", j)),
                              (self.rodata, lambda j: self.rodata_labels[j]),
                              (self.bss, lambda j: self.own("b", j))):
            for j in range(k, Shape.live(count), functions):
                forced.append(target(j))
        return forced


def write_file(task):
    out, shape, index, member = task
    unit = Writer(shape, index, member).write()
    stem = ("lib/m%05d" if member else "o%05d") % index
    blob, counts = unit.vortan()
    with open(os.path.join(out, "vortan", stem + ".o"), "wb") as f:
        f.write(blob)
    with open(os.path.join(out, "x86", stem + ".s"), "w") as f:
        f.write(unit.assembly())
    return member, counts


# ---------------------------------------------------------------------------
# Counting what was written


def elf_counts(data):
    """(sections, symbols, entries) of one little-endian ELF64 file."""
    if data[:5] != b"\x7fELF\x02":
        raise ValueError("not an ELF64 file")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    symbols = entries = 0
    for k in range(shnum):
        stype, = struct.unpack_from("<I", data, shoff + k * shentsize + 4)
        size, = struct.unpack_from("<Q", data, shoff + k * shentsize + 0x20)
        if stype == SHT_SYMTAB:
            symbols += size // 24
        elif stype == SHT_RELA:
            entries += size // 24
    return shnum, symbols, entries


def archive_members(data):
    """The members of an ar archive other than its index and long-name table."""
    at = 8
    while at + 60 <= len(data):
        name = data[at:at + 16].rstrip(b" ")
        size = int(data[at + 48:at + 58].decode().strip())
        if name not in (b"/", b"//", b"/SYM64/"):
            yield data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)


def count(paths):
    totals = {"objects": 0, "sections": 0, "symbols": 0, "entries": 0}
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        files = archive_members(data) if data.startswith(b"!<arch>\n") else [data]
        for member in files:
            sections, symbols, entries = elf_counts(member)
            totals["objects"] += 1
            totals["sections"] += sections
            totals["symbols"] += symbols
            totals["entries"] += entries
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--objects", type=int, default=1000)
    parser.add_argument("--members", type=int, default=500)
    parser.add_argument("--entries", type=int, default=1 << 20)
    parser.add_argument("--functions", type=int, default=16, help="global functions per object")
    parser.add_argument("--split-sections", action="store_true")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--count", action="store_true", help="count the FILEs instead")
    parser.add_argument("paths", nargs="+", metavar="OUT|FILE")
    args = parser.parse_args()
    if args.count:
        print(json.dumps(count(args.paths)))
        return
    if len(args.paths) != 1 or args.objects < 1 or args.members < 0:
        parser.error("one OUT folder, at least one object")
    out = args.paths[0]
    shape = Shape(args)
    for side in ("vortan", "x86"):
        os.makedirs(os.path.join(out, side, "lib"), exist_ok=True)
    tasks = [(out, shape, i, False) for i in range(shape.objects)]
    tasks += [(out, shape, j, True) for j in range(shape.members)]
    totals = {"objects": [0, 0, 0], "members": [0, 0, 0]}
    with multiprocessing.Pool(max(1, args.jobs)) as pool:
        for member, counts in pool.imap_unordered(write_file, tasks, chunksize=8):
            side = totals["members" if member else "objects"]
            for k in range(3):
                side[k] += counts[k]
    job = {
        "objects": shape.objects,
        "members": shape.members,
        "pulled": shape.pulled,
        "split_sections": shape.split,
        "entry": "entry",
        "sections": totals["objects"][0] + totals["members"][0],
        "symbols": totals["objects"][1] + totals["members"][1],
        "entries": totals["objects"][2] + totals["members"][2],
        "object_entries": totals["objects"][2],
    }
    with open(os.path.join(out, "job.json"), "w") as f:
        json.dump(job, f, indent=1)
    print(json.dumps(job))


if __name__ == "__main__":
    sys.exit(main())
