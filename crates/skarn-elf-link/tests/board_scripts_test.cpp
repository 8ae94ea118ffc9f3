// SPDX-License-Identifier: MIT
// The scripts boards ship, each linked twice: by this linker on Vortan
// objects, and by GNU ld on x86-64 twins of the same shape. Every output
// section's VMA, LMA and size and every symbol's value must agree.
#include "twins.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using twins::Binding;
using twins::Shape;

// Code and writable data flags, named after the letters the assembler uses for them. Read-only
// data below has SHF_ALLOC alone.
constexpr std::uint64_t ax = SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t wa = SHF_ALLOC | SHF_WRITE;

twins::Differential with_script() {
  // Only `configure` is set here; the other members of Differential keep their defaults. The
  // lambda captures nothing and gets the script as a path, so one Differential fits all the
  // scripts in these tests.
  return {
      .configure = [](skarn_elf_link::LinkOptions& options, const std::filesystem::path& script) {
        twins::use_script(options, script);
      }};
}

twins::SymbolShape function(std::string name, std::string section) {
  // The symbol is an ordinary label in all but its type, which is changed afterwards.
  twins::SymbolShape symbol = twins::label(std::move(name), std::move(section), 0);
  symbol.type = STT_FUNC;
  return symbol;
}

// A Cortex-M style firmware: the vector table first in flash, code, constants
// and constructor tables after it, .data stored in flash and copied to RAM,
// .bss, then the heap and the stack at the top of RAM.
constexpr const char* cortex_m = R"(
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 20K
}
ENTRY(Reset_Handler)
_estack = ORIGIN(RAM) + LENGTH(RAM);
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;
SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH
  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    KEEP (*(.init))
    KEEP (*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH
  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } >FLASH
  .preinit_array :
  {
    PROVIDE_HIDDEN (__preinit_array_start = .);
    KEEP (*(.preinit_array*))
    PROVIDE_HIDDEN (__preinit_array_end = .);
  } >FLASH
  .init_array :
  {
    PROVIDE_HIDDEN (__init_array_start = .);
    KEEP (*(SORT(.init_array.*)))
    KEEP (*(.init_array*))
    PROVIDE_HIDDEN (__init_array_end = .);
  } >FLASH
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH
  . = ALIGN(4);
  .bss :
  {
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM
  ._user_heap_stack :
  {
    . = ALIGN(8);
    PROVIDE ( end = . );
    PROVIDE ( _end = . );
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM
  ASSERT(_ebss <= ORIGIN(RAM) + LENGTH(RAM), "RAM overflow")
}
)";

// startup.o: the vector table and the reset handler, which reads the
// script's symbols; main.o: code, constants, data, bss, a common and
// constructors; syscalls.o: _sbrk, which needs `end`; and two orphans that
// the script does not name: .ramfunc (code) and .noinit (no contents).
Shape firmware() {
  // Some sizes leave gaps that both linkers must make alike. In .rodata the 0x13 bytes of
  // .rodata.str1.1 are followed by an 8-aligned table, which moves to 0x18; in .data the 4 bytes
  // of the counter are followed by an 8-aligned section, which moves to 8. The .init_array
  // sections stand in the order 00200, 00100, plain, so SORT has to swap the first two. The
  // references matter as well: PROVIDE defines a symbol only when something refers to it, so `end`
  // exists because of _sbrk, while `_end`, which nothing here names, is not defined.
  return {
      {.name = "startup",
       .sections = {{".isr_vector", SHF_ALLOC, SHT_PROGBITS, 0x40, 4},
                    {".text.Reset_Handler", ax, SHT_PROGBITS, 0x30, 2}},
       .symbols = {function("Reset_Handler", ".text.Reset_Handler")},
       .references = {{".isr_vector", 0, "_estack", 4},
                      {".isr_vector", 4, "Reset_Handler", 4},
                      {".text.Reset_Handler", 0x10, "_sidata", 4},
                      {".text.Reset_Handler", 0x14, "_sdata", 4},
                      {".text.Reset_Handler", 0x18, "_edata", 4},
                      {".text.Reset_Handler", 0x1c, "_sbss", 4},
                      {".text.Reset_Handler", 0x20, "_ebss", 4},
                      {".text.Reset_Handler", 0x24, "__init_array_start", 4},
                      {".text.Reset_Handler", 0x28, "__init_array_end", 4}}},
      {.name = "main",
       .sections = {{".text.main", ax, SHT_PROGBITS, 0x52, 2},
                    {".rodata.str1.1", SHF_ALLOC, SHT_PROGBITS, 0x13, 1},
                    {".rodata.table", SHF_ALLOC, SHT_PROGBITS, 0x18, 8},
                    {".data.counter", wa, SHT_PROGBITS, 4, 4, {1, 0, 0, 0}},
                    {".data.ratio", wa, SHT_PROGBITS, 8, 8},
                    {".bss.buffer", wa, SHT_NOBITS, 0x101, 8},
                    {".init_array.00200", wa, SHT_INIT_ARRAY, 8, 8},
                    {".init_array.00100", wa, SHT_INIT_ARRAY, 8, 8},
                    {".init_array", wa, SHT_INIT_ARRAY, 8, 8},
                    {".ramfunc", ax, SHT_PROGBITS, 0x1a, 4},
                    {".noinit", wa, SHT_NOBITS, 0x40, 4}},
       .symbols = {function("main", ".text.main"), twins::label("counter", ".data.counter", 0),
                   twins::label("buffer", ".bss.buffer", 0, Binding::local),
                   twins::common("shared", 0x22, 16), twins::label("fast", ".ramfunc", 0)},
       .references = {{".init_array.00200", 0, "main", 8},
                      {".init_array.00100", 0, "main", 8, 4},
                      {".init_array", 0, "main", 8, 8},
                      {".rodata.table", 0, "counter", 8},
                      {".rodata.table", 8, "shared", 8},
                      {".rodata.table", 16, "fast", 4}}},
      {.name = "syscalls",
       .sections = {{".text._sbrk", ax, SHT_PROGBITS, 0x24, 4}},
       .symbols = {function("_sbrk", ".text._sbrk")},
       .references = {{".text._sbrk", 0x20, "end", 4}}},
  };
}

TEST(BoardScripts, CortexMFlashAndRamLayOutAsGnuLdLaysThemOut) {
  // No address is written down in these tests: the expected layout is what GNU ld makes of the
  // same script. .data gets its address from RAM and its load address from FLASH, so the two
  // differ, and the script leaves it to the linker where .ramfunc and .noinit go.
  EXPECT_TRUE(twins::agree_with_gnu_ld(firmware(), cortex_m, with_script()));
}

// Everything in one RAM, no section naming it: GNU ld takes the first
// region whose attributes take each section.
constexpr const char* ram_only = R"(
MEMORY { RAM (rwx) : ORIGIN = 0x10000, LENGTH = 64K }
ENTRY(_start)
SECTIONS
{
  .text : { *(.text .text.*) }
  .rodata : ALIGN(16) { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) LONG(0xdeadbeef) BYTE(1) }
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; }
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
  __heap_start = __bss_end;
}
)";

Shape ram_program() {
  // The code takes 0x1e + 0x21 = 0x3f bytes from 0x10000, and ALIGN(16) then moves .rodata to
  // 0x10040. Its 9 bytes end at 0x10049, so .data, aligned to 2, starts at 0x1004a. LONG and BYTE
  // add 5 bytes to the 6 of the input section without any alignment of their own, which makes
  // .data 0xb bytes long and ends it at 0x10055. The common symbol raises the alignment of .bss to
  // 32, so .bss starts at 0x10060.
  return {
      {.name = "crt0",
       .sections = {{".text", ax, SHT_PROGBITS, 0x1e, 2}},
       .symbols = {function("_start", ".text")},
       .references = {{".text", 0x10, "__stack_top", 4},
                      {".text", 0x14, "__bss_start", 4},
                      {".text", 0x18, "__bss_end", 4}}},
      {.name = "app",
       .sections = {{".text.app", ax, SHT_PROGBITS, 0x21, 1},
                    {".rodata.msg", SHF_ALLOC, SHT_PROGBITS, 0x9, 1},
                    {".data", wa, SHT_PROGBITS, 0x6, 2},
                    {".bss.state", wa, SHT_NOBITS, 0x30, 16}},
       .symbols = {function("app_main", ".text.app"), twins::common("pool", 0x100, 32)},
       .references = {{".data", 0, "app_main", 4}}},
  };
}

TEST(BoardScripts, RamOnlyLaysOutAsGnuLdLaysItOut) {
  // The script's last two assignments stand outside any output section, and their values are
  // compared too: __stack_top is 0x10000 + 64K = 0x20000, and __heap_start has to equal __bss_end.
  EXPECT_TRUE(twins::agree_with_gnu_ld(ram_program(), ram_only, with_script()));
}

// Constructors and destructors by priority, .ctors/.dtors folded into the
// arrays, sections thrown away, and a load address set apart with AT().
constexpr const char* constructors = R"(
ENTRY(_start)
SECTIONS
{
  . = 0x4000;
  .text : { *(.text .text.*) }
  .init_array :
  {
    __init_array_start = .;
    KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP (*(.init_array .ctors))
    __init_array_end = .;
  }
  .fini_array :
  {
    KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP (*(.fini_array .dtors))
  }
  .data 0x9000 : AT(0x5000) { *(.data .data.*) }
  .sdata : { *(.sdata) } =0x00ff
  /DISCARD/ : { *(.discard .discard.*) }
}
)";

Shape with_constructors() {
  // The input order differs from the sorted one. .init_array.00100 goes before .init_array.00300,
  // and .ctors.65000 follows both, because a .ctors number counts down from 65535 and 65000 stands
  // for priority 535. The plain .ctors and .init_array come last, in the object's order, since one
  // pattern list names them both. The code ends at 0x4018, where the five 8-byte entries start, so
  // __init_array_end is 0x4040.
  return {
      {.name = "start",
       .sections = {{".text", ax, SHT_PROGBITS, 0x10, 4}},
       .symbols = {function("_start", ".text")},
       .references = {{".text", 0, "__init_array_start", 4}, {".text", 4, "__init_array_end", 4}}},
      {.name = "objects",
       .sections = {{".text.ctor", ax, SHT_PROGBITS, 0x8, 4},
                    {".init_array.00300", wa, SHT_INIT_ARRAY, 8, 8},
                    {".ctors.65000", wa, SHT_PROGBITS, 8, 8},
                    {".init_array.00100", wa, SHT_INIT_ARRAY, 8, 8},
                    {".ctors", wa, SHT_PROGBITS, 8, 8},
                    {".init_array", wa, SHT_INIT_ARRAY, 8, 8},
                    {".fini_array.00100", wa, SHT_FINI_ARRAY, 8, 8},
                    {".dtors", wa, SHT_PROGBITS, 8, 8},
                    {".data.one", wa, SHT_PROGBITS, 0xa, 2},
                    {".sdata", wa, SHT_PROGBITS, 0x3, 1},
                    {".discard.debug", SHF_ALLOC, SHT_PROGBITS, 0x10, 1}},
       .symbols = {function("ctor", ".text.ctor"), twins::label("one", ".data.one", 0)},
       .references = {{".init_array.00300", 0, "ctor", 8},
                      {".ctors.65000", 0, "ctor", 8, 1},
                      {".init_array.00100", 0, "ctor", 8, 2},
                      {".ctors", 0, "ctor", 8, 3},
                      {".init_array", 0, "ctor", 8, 4},
                      {".fini_array.00100", 0, "ctor", 8, 5},
                      {".dtors", 0, "ctor", 8, 6}}},
  };
}

TEST(BoardScripts, ConstructorsByPriorityAndDiscardedSectionsAsGnuLdHasThem) {
  // .data is placed at 0x9000 and loaded at 0x5000. .sdata has no address of its own: it follows
  // the 0xa bytes of .data at 0x900a and keeps the same distance to its load address, 0x500a.
  // .discard.debug must be missing from both outputs; without the /DISCARD/ pattern it would be an
  // orphan and get a section of its own.
  EXPECT_TRUE(twins::agree_with_gnu_ld(with_constructors(), constructors, with_script()));
}

} // namespace
