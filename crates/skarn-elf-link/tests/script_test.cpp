// SPDX-License-Identifier: MIT
#include "script.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace script = skarn_elf_link::script;
using script::Expr;
using script::Script;

// The optional's value, for a test that has asserted it holds one; throws otherwise.
template <typename T> const T& held(const std::optional<T>& value) {
  if (!value)
    throw std::logic_error("no value");
  return *value;
}

// The scripts boards ship, written for these tests in the shapes they take.

// Code and constants in flash, the vector table first; .data stored in flash
// after them and copied to RAM at start-up; .bss, the heap and the stack in RAM.
constexpr std::string_view cortex_m_script =
    R"(/* A Cortex-M4 board: 512 KiB of flash, 128 KiB of RAM. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 128K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);    /* end of RAM */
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

  /DISCARD/ :
  {
    libc.a ( * )
    libm.a ( * )
    libgcc.a ( * )
  }
}
)";

// The dump is a normal form and not a copy. Assignments written before SECTIONS move inside it,
// SORT becomes SORT_BY_NAME, the attributes (xrw) are put in the order (rwx), and compound
// expressions get parentheses. Numbers come out in hexadecimal, 512K as 0x80000, while a plain
// hexadecimal number keeps its written digits, as 0x08000000 does.
constexpr std::string_view cortex_m_dump = R"(ENTRY(Reset_Handler)
MEMORY {
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 0x80000
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x20000
}
SECTIONS {
  _estack = (ORIGIN(RAM) + LENGTH(RAM));
  _Min_Heap_Size = 0x200;
  _Min_Stack_Size = 0x400;
  .isr_vector : {
    . = ALIGN(0x4);
    KEEP(*(.isr_vector))
    . = ALIGN(0x4);
  } > FLASH
  .text : {
    . = ALIGN(0x4);
    *(.text)
    *(.text*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(0x4);
    _etext = .;
  } > FLASH
  .rodata : {
    . = ALIGN(0x4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(0x4);
  } > FLASH
  .init_array : {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT_BY_NAME(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > FLASH
  _sidata = LOADADDR(.data);
  .data : {
    . = ALIGN(0x4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(0x4);
    _edata = .;
  } > RAM AT> FLASH
  . = ALIGN(0x4);
  .bss : {
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(0x4);
    _ebss = .;
    __bss_end__ = _ebss;
  } > RAM
  ._user_heap_stack : {
    . = ALIGN(0x8);
    PROVIDE(end = .);
    PROVIDE(_end = .);
    . = (. + _Min_Heap_Size);
    . = (. + _Min_Stack_Size);
    . = ALIGN(0x8);
  } > RAM
  /DISCARD/ : {
    libc.a(*)
    libm.a(*)
    libgcc.a(*)
  }
}
)";

// Everything in one RAM, loaded there by a boot ROM; NOLOAD .bss and stack.
constexpr std::string_view ram_only_script =
    R"(/* Runs from SRAM only, loaded there by a boot ROM. */
OUTPUT_FORMAT("elf64-little")
ENTRY(_start)

MEMORY
{
  SRAM (rwx) : ORIGIN = 0x10000000, LENGTH = 0x40000
}

STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x1000;

SECTIONS
{
  . = ORIGIN(SRAM);
  .text : { KEEP(*(.vectors)) *(.text .text.*) } > SRAM
  .rodata : ALIGN(8) { *(.rodata .rodata.*) } > SRAM
  .data : { *(.data .data.*) *(.sdata .sdata.*) } > SRAM
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; } > SRAM
  .stack (NOLOAD) : ALIGN(16)
  {
    . += STACK_SIZE;
    __stack_top = .;
  } > SRAM
  ASSERT(__stack_top <= ORIGIN(SRAM) + LENGTH(SRAM), "stack does not fit in SRAM")
  _end = .;
}
)";

// The compound assignment to the location counter stays ". += STACK_SIZE" and is not expanded. The
// condition of the ASSERT shows the precedence the parser gave it: the sum is grouped first and
// the comparison encloses it.
constexpr std::string_view ram_only_dump = R"(OUTPUT_FORMAT("elf64-little")
ENTRY(_start)
MEMORY {
  SRAM (rwx) : ORIGIN = 0x10000000, LENGTH = 0x40000
}
SECTIONS {
  STACK_SIZE = (DEFINED(STACK_SIZE) ? STACK_SIZE : 0x1000);
  . = ORIGIN(SRAM);
  .text : {
    KEEP(*(.vectors))
    *(.text .text.*)
  } > SRAM
  .rodata : ALIGN(0x8) {
    *(.rodata .rodata.*)
  } > SRAM
  .data : {
    *(.data .data.*)
    *(.sdata .sdata.*)
  } > SRAM
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  } > SRAM
  .stack (NOLOAD) : ALIGN(0x10) {
    . += STACK_SIZE;
    __stack_top = .;
  } > SRAM
  ASSERT((__stack_top <= (ORIGIN(SRAM) + LENGTH(SRAM))), "stack does not fit in SRAM");
  _end = .;
}
)";

// C++ firmware: constructors in priority order, crtbegin/crtend kept apart,
// data statements and fills, an AT() load address, and what the image drops.
constexpr std::string_view constructors_script =
    R"(/* C++ firmware: constructors by priority, and what the image drops. */
MEMORY
{
  rom (rx)   : org = 0x00000000, len = 256K
  ram (rw!x) : o = 0x20000000, l = 64K
}

SECTIONS
{
  .text :
  {
    *(.text.startup .text.startup.*)
    *(EXCLUDE_FILE(*crtend.o *crtend?.o) .text*)
    . = ALIGN(4);
    __ctors_start = .;
    KEEP(*crtbegin.o(.ctors))
    KEEP(*(EXCLUDE_FILE(*crtend.o) .ctors))
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    __ctors_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array EXCLUDE_FILE(*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o) .ctors))
    __init_array_end = .;
    *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.rodata*)))
    *libc.a:*(.text .text.*)
    LONG(0xdeadbeef)
    BYTE(1) SHORT(2) QUAD(3)
    FILL(0x9090)
  } > rom =0x00ff

  .data : AT(LOADADDR(.text) + SIZEOF(.text))
  {
    *(.data*)
  } > ram
  __data_load = LOADADDR(.data);

  .bss : { *(.bss*) *(COMMON) } > ram

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) libc.a:(.text.unused) }
}
)";

// The short keywords org, o, len and l come out as ORIGIN and LENGTH, and data statements from one
// line get a line each. The comma after the fill =0x00ff ends that expression before the next
// statement begins. The fill keeps its leading zeros because they decide how many bytes the
// pattern has.
constexpr std::string_view constructors_dump = R"(MEMORY {
  rom (rx) : ORIGIN = 0x00000000, LENGTH = 0x40000
  ram (rw!x) : ORIGIN = 0x20000000, LENGTH = 0x10000
}
SECTIONS {
  .text : {
    *(.text.startup .text.startup.*)
    *(EXCLUDE_FILE(*crtend.o *crtend?.o) .text*)
    . = ALIGN(0x4);
    __ctors_start = .;
    KEEP(*crtbegin.o(.ctors))
    KEEP(*(EXCLUDE_FILE(*crtend.o) .ctors))
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    __ctors_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array EXCLUDE_FILE(*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o) .ctors))
    __init_array_end = .;
    *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.rodata*)))
    *libc.a:*(.text .text.*)
    LONG(0xdeadbeef)
    BYTE(0x1)
    SHORT(0x2)
    QUAD(0x3)
    FILL(0x9090)
  } > rom =0x00ff,
  .data : AT((LOADADDR(.text) + SIZEOF(.text))) {
    *(.data*)
  } > ram
  __data_load = LOADADDR(.data);
  .bss : {
    *(.bss*)
    *(COMMON)
  } > ram
  /DISCARD/ : {
    *(.comment)
    *(.note*)
    *(.eh_frame)
    libc.a:(.text.unused)
  }
}
)";

// A script together with the exact text its tree must dump to. The two have to be changed
// together.
struct Fixture {
  const char* name;
  std::string_view text;
  std::string_view dump;
};
// The names serve as labels in failure messages and also as file names in an unquoted shell
// command further down, so they must stay free of blanks and shell characters.
constexpr Fixture fixtures[] = {
    {"cortex-m.ld", cortex_m_script, cortex_m_dump},
    {"ram-only.ld", ram_only_script, ram_only_dump},
    {"constructors.ld", constructors_script, constructors_dump},
};

// For scripts that are expected to parse. A failure is recorded with the parser's message and an
// empty Script is returned. The call to error() in the streamed part runs only when the check
// fails, so it is not made on a result that holds a value.
Script parsed(std::string_view text, const script::IncludeReader& include = {}) {
  auto result = script::parse_script("t.ld", text, include);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? std::move(*result) : Script{};
}

// The counterpart for scripts that must be refused. If one parses after all, the returned text
// starts with "parsed: " and shows the tree, so the mismatch in the test's output tells what was
// understood.
std::string parse_error(std::string_view text, const script::IncludeReader& include = {}) {
  auto result = script::parse_script("t.ld", text, include);
  return result ? "parsed: " + script::dump(*result) : result.error();
}

// Parses each fixture, compares its dump, and then parses that dump again. The second dump must
// equal the same text, so the normal form is a fixed point: a construct that the dump wrote in a
// way the parser reads differently would show up here.
TEST(ScriptFixtures, ParseIntoTheirTrees) {
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    const auto result = script::parse_script(fixture.name, fixture.text);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(script::dump(*result), fixture.dump);
    // The dump is a script too, and reads back into the same tree.
    const auto again = script::parse_script("dump.ld", script::dump(*result));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(script::dump(*again), fixture.dump);
  }
}

// The dump says what the tree holds; these are the fields the layout reads.
TEST(ScriptFixtures, CortexMTreeFields) {
  // The statements are found by position, counted over assignments and output sections together.
  // _estack, _Min_Heap_Size and _Min_Stack_Size are 0 to 2, .isr_vector is 3, _sidata is 7 and
  // .data is 8. A statement added to the fixture before these shifts the indexes.
  const Script tree = parsed(cortex_m_script);
  ASSERT_EQ(tree.regions.size(), 2U);
  EXPECT_EQ(tree.regions[0].name, "FLASH");
  // The attributes are bits in one value, so the order of the letters in (rx) does not matter.
  EXPECT_EQ(tree.regions[0].flags, script::region_read | script::region_execute);
  EXPECT_EQ(tree.regions[0].origin.value, 0x08000000U);
  EXPECT_EQ(tree.regions[0].length.value, 512U * 1024);
  EXPECT_EQ(tree.entry, "Reset_Handler");
  EXPECT_TRUE(tree.has_sections);

  // get_if gives null when the statement is of another kind, which the assertion turns into a
  // clear failure before the pointer is used.
  const auto* data = std::get_if<script::OutputSection>(&tree.statements[8]);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->name, ".data");
  EXPECT_EQ(data->region, "RAM");
  EXPECT_EQ(data->load_region, "FLASH");
  EXPECT_EQ(data->where.str(), "t.ld:52:3");
  // Item 0 is the ALIGN assignment to the location counter, so _sdata is item 1. Its value is the
  // location counter itself and not a number, because the parser does not know addresses yet.
  const auto& sdata = std::get<script::Assignment>(data->items[1]);
  EXPECT_EQ(sdata.symbol, "_sdata");
  EXPECT_EQ(sdata.value.kind, script::ExprKind::Dot);

  const auto& discard = std::get<script::OutputSection>(tree.statements.back());
  // /DISCARD/ is stored as an ordinary output section, and discards() tells it apart.
  EXPECT_TRUE(discard.discards());
  const auto& libc = std::get<script::InputSection>(discard.items[0]);
  // Without a colon, libc.a is a plain file pattern and does not name an archive's members. The
  // blanks around the parentheses in the script make no difference.
  EXPECT_EQ(libc.file, "libc.a");
  ASSERT_EQ(libc.sections.size(), 1U);
  EXPECT_EQ(libc.sections[0].pattern, "*");

  // Item 0 is again an ALIGN assignment. KEEP is a flag on the input description, while file and
  // section patterns are stored just as they would be without it.
  const auto& keep =
      std::get<script::InputSection>(std::get<script::OutputSection>(tree.statements[3]).items[1]);
  EXPECT_TRUE(keep.keep);
  EXPECT_EQ(keep.file, "*");
  EXPECT_EQ(keep.sections[0].pattern, ".isr_vector");
}

TEST(ScriptFixtures, ConstructorsTreeFields) {
  const Script tree = parsed(constructors_script);
  // In the attributes rw!x the letters after the exclamation mark go to a second set. The region
  // accepts read and write, and execute is recorded as unwanted instead of merely absent.
  EXPECT_EQ(tree.regions[1].flags, script::region_read | script::region_write);
  EXPECT_EQ(tree.regions[1].not_flags, script::region_execute);
  const auto& text = std::get<script::OutputSection>(tree.statements[0]);
  // Item 9 is the KEEP with two sorted patterns in one pair of parentheses. Each pattern carries
  // its own sort, so .init_array.* and .ctors.* are separate entries of the same description.
  const auto& priority = std::get<script::InputSection>(text.items[9]);
  ASSERT_EQ(priority.sections.size(), 2U);
  EXPECT_EQ(priority.sections[0].sort, script::Sort::InitPriority);
  EXPECT_EQ(priority.sections[1].pattern, ".ctors.*");
  // EXCLUDE_FILE applies to the pattern right after it and not to the whole list. .init_array,
  // written before it, has no exclusions, and .ctors has the four file patterns.
  const auto& excluded = std::get<script::InputSection>(text.items[10]);
  EXPECT_TRUE(excluded.sections[0].exclude_files.empty());
  EXPECT_EQ(excluded.sections[1].exclude_files.size(), 4U);
  // Two nested sorts become one combined value: by name first, then by alignment among equal
  // names.
  EXPECT_EQ(std::get<script::InputSection>(text.items[12]).sections[0].sort,
            script::Sort::NameAlignment);
  // Item 17 is the QUAD, after LONG, BYTE and SHORT at 14 to 16. bytes() gives the width of the
  // statement and not its value, which is 3 here.
  EXPECT_EQ(std::get<script::Data>(text.items[17]).bytes(), 8U);
  ASSERT_TRUE(text.fill.has_value());
  // The text is kept without its 0x prefix. As a mere number 0x00ff would be 255 and the leading
  // zero byte of the pattern would be lost.
  EXPECT_EQ(held(text.fill).text, "00ff");
  const auto& data = std::get<script::OutputSection>(tree.statements[1]);
  ASSERT_TRUE(data.load_address.has_value());
  // The load address is stored as an unevaluated tree with the sum on top, since LOADADDR and
  // SIZEOF of .text have values only during layout.
  EXPECT_EQ(held(data.load_address).kind, script::ExprKind::Add);
}

// GNU ld reads the fixtures too: they are its syntax, not only ours.
TEST(ScriptFixtures, GnuLdAcceptsThem) {
  // The shell's status is not zero if either tool is missing, and the test is then skipped instead
  // of failing on a machine without GNU binutils.
  if (std::system("command -v ld.bfd >/dev/null 2>&1 && command -v as >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "GNU ld or as is not installed";
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / ("skarn-script-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  // Builds a small 64-bit object with a .text and a .data section, and empty archives libc.a,
  // libm.a and libgcc.a. The Cortex-M fixture names these archives in /DISCARD/ without a
  // wildcard, and -L. below lets ld find them. Each archive is removed first because ar would
  // otherwise add to an existing one.
  ASSERT_EQ(
      std::system(("printf '.text\\nnop\\n.data\\n.long 1\\n' | as --64 -o " + d + "/t.o && cd " +
                   d + " && for l in c m gcc; do rm -f lib$l.a; ar rc lib$l.a; done")
                      .c_str()),
      0);
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    std::ofstream(dir / fixture.name) << fixture.text;
    // The pipeline's status is that of grep. grep -v succeeds when a line is left after the entry
    // warning is filtered out and fails when none is, so a status other than zero means that ld
    // printed nothing else.
    const std::string command = "cd " + d + " && ld.bfd -L. -o out -T " + fixture.name +
                                " t.o 2>&1 | grep -v 'cannot find entry symbol'";
    EXPECT_NE(std::system(command.c_str()), 0) << "ld.bfd said more than the entry warning";
  }
  std::filesystem::remove_all(dir);
}

// ---- expressions ----

// A link where `.` is 0x1003, a few symbols, sections and regions exist.
class FakeLink : public script::ExpressionContext {
public:
  // Not a multiple of 8 or 16, so an ALIGN has a visible effect: ALIGN(16) gives 0x1010, and . - 3
  // gives 0x1000.
  std::expected<std::uint64_t, std::string> dot() override { return 0x1003; }
  // The false in the returned value says that a symbol is not a plain number. NumberOrAddress
  // below relies on it when it expects "a * 2" not to be one.
  std::expected<script::Value, std::string> symbol(std::string_view name) override {
    const auto found = symbols.find(std::string(name));
    if (found == symbols.end())
      return std::unexpected("undefined symbol `" + std::string(name) +
                             "' referenced in expression");
    return script::Value{found->second, false};
  }
  // Answers without an error for unknown names, so a script can test a symbol before it uses it.
  bool defined(std::string_view name) override { return symbols.contains(std::string(name)); }
  // .text is the one section that exists. Its address 0x8000 and load address 0x100 differ, so an
  // expression that mixed up ADDR and LOADADDR would give a wrong value.
  std::expected<std::uint64_t, std::string> section(script::SectionQuery query,
                                                    std::string_view name) override {
    if (name != ".text")
      return std::unexpected("undefined section `" + std::string(name) +
                             "' referenced in expression");
    switch (query) {
    case script::SectionQuery::Address: return 0x8000;
    case script::SectionQuery::LoadAddress: return 0x100;
    case script::SectionQuery::Size: return 0x24;
    case script::SectionQuery::Alignment: return 16;
    }
    return 0;
  }
  // RAM is the one region that exists; with origin 0x20000000 and length 0x8000 its end is
  // 0x20008000.
  std::expected<std::uint64_t, std::string> region(script::RegionQuery query,
                                                   std::string_view name) override {
    if (name != "RAM")
      return std::unexpected("memory region `" + std::string(name) + "' not declared");
    return query == script::RegionQuery::Origin ? 0x20000000 : 0x8000;
  }
  // Three distinct values, so that one constant taken for another shows in the result:
  // SIZEOF_HEADERS + CONSTANT(MAXPAGESIZE) must give 0x10040.
  std::expected<std::uint64_t, std::string> constant(script::Constant constant) override {
    switch (constant) {
    case script::Constant::SizeOfHeaders: return 0x40;
    case script::Constant::MaxPageSize: return 0x10000;
    case script::Constant::CommonPageSize: return 0x1000;
    }
    return 0;
  }

  // The symbol named a-b has the value 9 while a minus b is 5 - 2 = 3. The two results tell
  // whether the quoted name or the subtraction was read.
  std::map<std::string, std::uint64_t, std::less<>> symbols = {{"a", 5}, {"b", 2}, {"a-b", 9}};
};

// The expression of `x = TEXT;`, which begins at column 5.
Expr expression(std::string_view text) {
  // The four characters before the text move it to column 5. The columns in the expected error
  // messages below count on this prefix.
  const Script tree = parsed("x = " + std::string(text) + ";");
  // After a failed parse the tree is empty. The failure is already recorded by then, and an empty
  // expression is returned instead of indexing into nothing.
  if (tree.statements.empty())
    return {};
  return std::get<script::Assignment>(tree.statements[0]).value;
}

TEST(ScriptExpressions, PrecedenceAndValues) {
  // The largest 64-bit value, which is also what -1 looks like as an unsigned number.
  constexpr std::uint64_t all = ~std::uint64_t{0};
  // The dump shows how the operators were grouped and the value what they give, so a wrong
  // precedence is seen even where the result happens to agree. In "1 | 2 ^ 3 & 4" the & comes
  // first and gives 0, then 2 ^ 0 is 2, and 1 | 2 is 3. In "1 << 2 + 1" the sum comes first, so
  // the result is 1 << 3 = 8.
  const struct {
    std::string_view text, dump;
    std::uint64_t value;
  } cases[] = {
      {"1 + 2 * 3", "(0x1 + (0x2 * 0x3))", 7},
      {"10 - 2 - 3", "((0xa - 0x2) - 0x3)", 5},
      {"(10 - 2) * 3 % 5", "(((0xa - 0x2) * 0x3) % 0x5)", 4},
      {"1 << 2 + 1", "(0x1 << (0x2 + 0x1))", 8},
      {"0x100 >> 4 >> 1", "((0x100 >> 0x4) >> 0x1)", 8},
      {"1 | 2 ^ 3 & 4", "(0x1 | (0x2 ^ (0x3 & 0x4)))", 3},
      {"5 > 3 == 1", "((0x5 > 0x3) == 0x1)", 1},
      {"1 == 2 < 3", "(0x1 == (0x2 < 0x3))", 1},
      {"2 <= 2 && 3 >= 4 || 1 != 1", "(((0x2 <= 0x2) && (0x3 >= 0x4)) || (0x1 != 0x1))", 0},
      {"1 ? 2 : 3 ? 4 : 5", "(0x1 ? 0x2 : (0x3 ? 0x4 : 0x5))", 2},
      {"0 ? 2 : 0 ? 4 : 5", "(0x0 ? 0x2 : (0x0 ? 0x4 : 0x5))", 5},
      {"-1 / 2", "((-0x1) / 0x2)", 0}, // signed, as GNU ld divides
      {"-7 % 3", "((-0x7) % 0x3)", all},
      {"-8 / -1", "((-0x8) / (-0x1))", 8},
      {"1 << 64", "(0x1 << 0x40)", 1}, // the count modulo 64
      {"-1 < 1", "((-0x1) < 0x1)", 0}, // comparisons are unsigned
      {"~0", "(~0x0)", all},
      {"!5 + !0", "((!0x5) + (!0x0))", 1},
      {"- -3 + +4", "((-(-0x3)) + 0x4)", 7},
      {"a-b", "(a - b)", 3}, // '-' ends a name in an expression, as in GNU ld
      {"\"a-b\"", "\"a-b\"", 9},
      {"a - 1", "(a - 0x1)", 4},
      {". + 4", "(. + 0x4)", 0x1007},
      {".-3", "(. - 0x3)", 0x1000},
      {"ALIGN(16)", "ALIGN(0x10)", 0x1010},
      {"ALIGN(. + 1, 8)", "ALIGN((. + 0x1), 0x8)", 0x1008},
      {"ALIGN(10, 3)", "ALIGN(0xa, 0x3)", 12}, // any alignment, as GNU ld rounds
      {"ALIGN(0x1001, 0)", "ALIGN(0x1001, 0x0)", 0x1001},
      {"MAX(1, 2) + MIN(1, 2)", "(MAX(0x1, 0x2) + MIN(0x1, 0x2))", 3},
      {"ABSOLUTE(a)", "ABSOLUTE(a)", 5},
      {"ORIGIN(RAM) + LENGTH(RAM)", "(ORIGIN(RAM) + LENGTH(RAM))", 0x20008000},
      {"ADDR(.text) + SIZEOF(.text)", "(ADDR(.text) + SIZEOF(.text))", 0x8024},
      {"LOADADDR(.text) | ALIGNOF(.text)", "(LOADADDR(.text) | ALIGNOF(.text))", 0x110},
      {"DEFINED(a) ? a : 9", "(DEFINED(a) ? a : 0x9)", 5},
      {"DEFINED(nothing) ? nothing : 9", "(DEFINED(nothing) ? nothing : 0x9)", 9},
      {"0 && nothing", "(0x0 && nothing)", 0},
      {"1 || nothing", "(0x1 || nothing)", 1},
      {"SIZEOF_HEADERS + CONSTANT(MAXPAGESIZE)", "(SIZEOF_HEADERS + CONSTANT(MAXPAGESIZE))",
       0x10040},
      {"CONSTANT(COMMONPAGESIZE)", "CONSTANT(COMMONPAGESIZE)", 0x1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Expr expr = expression(c.text);
    EXPECT_EQ(script::dump(expr), c.dump);
    FakeLink link;
    // "0 && nothing" and "DEFINED(nothing) ? nothing : 9" name a symbol that the link does not
    // have. They succeed only because the operand that is not needed is never evaluated.
    const auto value = script::evaluate(expr, link);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->value, c.value);
  }
}

TEST(ScriptExpressions, Numbers) {
  // A number's base comes from a prefix, a leading zero or a trailing letter: 0x10 and 10h are 16,
  // 017 and 17o are 15, 101b is 5. K and M multiply by 1024 and 1048576 after the base is applied,
  // so 010K is 8 * 1024 = 8192. Whether a number fits is decided by its value and not by its count
  // of digits, as the long run of zeros before a 1 shows.
  const struct {
    std::string_view text;
    std::uint64_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"0x10", 16},
      {"0XfF", 255},
      {"017", 15},
      {"10K", 10240},
      {"2M", 2097152},
      {"1k", 1024},
      {"0x10K", 0x4000},
      {"010K", 8192},
      {"10h", 16},
      {"1fX", 31},
      {"17o", 15},
      {"101b", 5},
      {"12d", 12},
      {"0b", 0},
      {"18446744073709551615", ~std::uint64_t{0}},
      {"0xffffffffffffffff", ~std::uint64_t{0}},
      {"0x0000000000000000001", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Expr expr = expression(c.text);
    // A suffix is part of the literal, so 10K is one number node and not a multiplication.
    EXPECT_EQ(expr.kind, script::ExprKind::Number);
    EXPECT_EQ(expr.value, c.value);
  }
}

// A value computed from numbers only is one GNU ld places relative to the
// output section it is assigned in; one from `.`, symbols or addresses is not.
TEST(ScriptExpressions, NumberOrAddress) {
  // Sizes, lengths and the results of comparisons and DEFINED count as numbers, even when the
  // location counter is compared. ALIGN with one argument rounds the location counter and is no
  // number, while ALIGN(12, 8) is one. ABSOLUTE turns even a plain 4 into an address.
  const struct {
    std::string_view text;
    bool number;
  } cases[] = {
      {"4 + SIZEOF(.text)", true},
      {"LENGTH(RAM) - 4", true},
      {". > 4", true},
      {"DEFINED(a)", true},
      {"ALIGN(12, 8)", true},
      {"SIZEOF_HEADERS", true},
      {". + 4", false},
      {"ALIGN(8)", false},
      {"ABSOLUTE(4)", false},
      {"ADDR(.text) - 4", false},
      {"ORIGIN(RAM)", false},
      {"LOADADDR(.text)", false},
      {"a * 2", false},
      {"1 ? a : 2", false},
      {"0 ? a : 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeLink link;
    // A conditional takes its kind from the branch it chooses: "1 ? a : 2" is an address because
    // of a, and "0 ? a : 2" is a number although a stands in it.
    const auto value = script::evaluate(expression(c.text), link);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->number, c.number);
  }
}

TEST(ScriptExpressions, EvaluationErrorsNameTheirPlace) {
  // These texts parse and fail only when evaluated. Division by zero is placed at the operator: a
  // is 5, so in "8 % (a - 5)" the error points at the % in column 7. An unknown symbol is placed
  // at its name, while an unknown section or region is placed at the function that asks for it.
  const struct {
    std::string_view text, message;
  } cases[] = {
      {"1 / 0", "t.ld:1:7: / by zero"},
      {"8 % (a - 5)", "t.ld:1:7: % by zero"},
      {"a + nothing", "t.ld:1:9: undefined symbol `nothing' referenced in expression"},
      {"1 + SIZEOF(.bss)", "t.ld:1:9: undefined section `.bss' referenced in expression"},
      {"ORIGIN(ROM)", "t.ld:1:5: memory region `ROM' not declared"},
      {"DEFINED(a) ? nothing : 0",
       "t.ld:1:18: undefined symbol `nothing' referenced in expression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeLink link;
    const auto value = script::evaluate(expression(c.text), link);
    // Stops the test if a value came back, because error() may be read only on a result without
    // one.
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), c.message);
  }
}

TEST(ScriptExpressions, FillPatterns) {
  // A plain hexadecimal literal gives as many bytes as its digits need, so 0x00ff is two bytes and
  // 0x123 is 01 23. Anything else is evaluated and gives four bytes, highest first. 144 is 0x90
  // and ends in that byte, and the suffix makes 0x1K a computed 1024, which is 00 00 04 00.
  const struct {
    std::string_view text;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"0x00ff", {0x00, 0xff}}, // the digits as written decide the width
      {"0x9", {0x09}},          // an odd digit stands alone in front
      {"0x123", {0x01, 0x23}},  //
      {"0x90909090", {0x90, 0x90, 0x90, 0x90}},
      {"0xdeadbeef01", {0xde, 0xad, 0xbe, 0xef, 0x01}},
      {"144", {0, 0, 0, 0x90}},         // anything else: four bytes, big-endian
      {"0x10 + 0", {0, 0, 0, 0x10}},    //
      {"0x1K", {0, 0, 0x04, 0}},        //
      {"-1", {0xff, 0xff, 0xff, 0xff}}, //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeLink link;
    const auto bytes = script::fill_pattern(expression(c.text), link);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, c.bytes);
  }
}

// ---- the rest of the language ----

TEST(ScriptSyntax, FormsGnuLdAccepts) {
  // Each text is paired with its normal form. Without a SECTIONS command the assignments stay at
  // the top level of the dump. Some spellings merge: l is the same attribute as i, so !rwxail
  // prints as !rwxai, and a SORT_BY_NAME directly inside another one prints once.
  const struct {
    std::string_view text, dump;
  } cases[] = {
      // Separators: ',' ends an assignment too; ';' may stand alone.
      {"a = 1, ;; b = 2;", "a = 0x1;\nb = 0x2;\n"},
      // Every assignment operator, and the three wrapped forms.
      {"SECTIONS { a += 1; a -= 1; a *= 2; a /= 2; a <<= 1; a >>= 1; a &= 3; a |= 4; }",
       "SECTIONS {\n  a += 0x1;\n  a -= 0x1;\n  a *= 0x2;\n  a /= 0x2;\n  a <<= 0x1;\n"
       "  a >>= 0x1;\n  a &= 0x3;\n  a |= 0x4;\n}\n"},
      {"HIDDEN(h = 1); PROVIDE(p = 2); PROVIDE_HIDDEN(q = 3);",
       "HIDDEN(h = 0x1);\nPROVIDE(p = 0x2);\nPROVIDE_HIDDEN(q = 0x3);\n"},
      // Assignments without blanks, and names holding what GNU ld lets them hold.
      {"x+=1; a-b = 2; c=d;", "x += 0x1;\na-b = 0x2;\nc = d;\n"},
      {R"("odd name" = "ALIGN" + 1;)", "\"odd name\" = (\"ALIGN\" + 0x1);\n"},
      // Directives are recorded; the later ENTRY wins.
      {"OUTPUT_FORMAT(\"elf32-little\", \"elf32-big\", \"elf32-little\") OUTPUT_ARCH(i386:x86-64)"
       " SEARCH_DIR(/opt/lib) ENTRY(a) ENTRY(b)",
       "OUTPUT_FORMAT(\"elf32-little\", \"elf32-big\", \"elf32-little\")\n"
       "OUTPUT_ARCH(\"i386:x86-64\")\nSEARCH_DIR(\"/opt/lib\")\nENTRY(b)\n"},
      // MEMORY: the short keywords, commas optional, attributes in any case.
      {"MEMORY { A (RX) : o = 0, l = 1M B : org = 0x10 len = 4K, C (!rwxail) : ORIGIN = 0, "
       "LENGTH = 1 }",
       "MEMORY {\n  A (rx) : ORIGIN = 0x0, LENGTH = 0x100000\n"
       "  B : ORIGIN = 0x10, LENGTH = 0x1000\n  C (!rwxai) : ORIGIN = 0x0, LENGTH = 0x1\n}\n"},
      // An output section with everything, an address that opens with '(',
      // and a section type after an address.
      {"SECTIONS { .a 0x100 (NOLOAD) : AT(0x200) ALIGN(8) SUBALIGN(4) { *(.a) } > R AT> F =0x90, "
       ".b (0x10 + 1) : { } .c (NOLOAD) : { } }",
       "SECTIONS {\n  .a 0x100 (NOLOAD) : AT(0x200) ALIGN(0x8) SUBALIGN(0x4) {\n    *(.a)\n"
       "  } > R AT> F =0x90,\n  .b (0x10 + 0x1) : {\n  }\n  .c (NOLOAD) : {\n  }\n}\n"},
      {"SECTIONS { .text: { *(.text) } .data ALIGN(4) : { } }",
       "SECTIONS {\n  .text : {\n    *(.text)\n  }\n  .data ALIGN(0x4) : {\n  }\n}\n"},
      // Input descriptions: whole files, archives, sorts of files, commas,
      // quoted names, CONSTRUCTORS (nothing on ELF), ASSERT in a section.
      {"SECTIONS { .t : { crt0.o *.o(.text, .text.*) SORT(*)(.ctors) EXCLUDE_FILE(x.o) *(.y "
       "SORT_BY_ALIGNMENT(SORT_BY_NAME(.z*)) SORT_NONE(.n) SORT_BY_NAME(SORT_BY_NAME(.m))) "
       "\"my file.o\"(\".odd name\") CONSTRUCTORS ASSERT(1, \"ok\") :libgcc.o(.t) } }",
       "SECTIONS {\n  .t : {\n    crt0.o\n    *.o(.text .text.*)\n    SORT_BY_NAME(*)(.ctors)\n"
       "    EXCLUDE_FILE(x.o) *(.y SORT_BY_ALIGNMENT(SORT_BY_NAME(.z*)) SORT_NONE(.n) "
       "SORT_BY_NAME(.m))\n    \"my file.o\"(\".odd name\")\n    ASSERT(0x1, \"ok\");\n"
       "    :libgcc.o(.t)\n  }\n}\n"},
      // Comments anywhere, strings across lines.
      {"/* a */ x /**/ = /* b\n */ 1 /* c */ ; ASSERT(x, \"two\nlines\")",
       "x = 0x1;\nASSERT(x, \"two\nlines\");\n"},
      // An empty SECTIONS still says the script has one.
      {"SECTIONS { }", "SECTIONS {\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tree = script::parse_script("t.ld", c.text);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(script::dump(*tree), c.dump);
    // The normal form has to be valid input too, and parsing it must not change it again. This
    // also checks that names with blanks are quoted where they need to be.
    const auto again = script::parse_script("dump.ld", script::dump(*tree));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(script::dump(*again), c.dump);
  }
}

// Checks message and position together. A missing token is reported where the next one begins, or
// just past the end of the text: "x = 1" without its semicolon gives column 6, and with a closing
// brace two lines further down the place is that brace.
TEST(ScriptSyntax, ErrorsNameTheirPlace) {
  // An unterminated comment or string is reported where it opens, not at the end of the text. An
  // invalid number is reported as a whole from its first digit. The overflow checks cover the
  // digits and the suffix separately: 0x4000000000000000 fits in 64 bits, and multiplying it by
  // 1024 does not.
  const struct {
    std::string_view text, message;
  } cases[] = {
      // Tokens.
      {"/* never closed", "t.ld:1:1: unterminated comment"},
      {"ASSERT(1, \"never closed)", "t.ld:1:11: unterminated string"},
      {"x = 1 @ 2;", "t.ld:1:7: unexpected character '@'"},
      {"x = 1\x01;", "t.ld:1:6: unexpected character '\\x01'"},
      {"x = 0xg;", "t.ld:1:5: invalid number '0xg'"},
      {"x = 10q;", "t.ld:1:5: invalid number '10q'"},
      {"x = 12ab;", "t.ld:1:5: invalid number '12ab'"},
      {"x = 019;", "t.ld:1:5: invalid number '019'"},
      {"x = 0x10000000000000000;",
       "t.ld:1:5: number '0x10000000000000000' does not fit in 64 bits"},
      {"x = 0x4000000000000000K;",
       "t.ld:1:5: number '0x4000000000000000K' does not fit in 64 bits"},
      // Commands.
      {"SECTION { }", "t.ld:1:1: unknown command 'SECTION'"},
      {"x = 1", "t.ld:1:6: expected ';' after assignment"},
      {"SECTIONS {\n  x = 1\n}", "t.ld:3:1: expected ';' after assignment"},
      {"SECTIONS .text", "t.ld:1:10: expected '{' after SECTIONS"},
      {"SECTIONS {", "t.ld:1:11: expected '}' at the end of SECTIONS"},
      {"ENTRY(main", "t.ld:1:11: expected ')' after the entry symbol"},
      {"ENTRY()", "t.ld:1:7: expected a symbol name in ENTRY"},
      {"} x = 1;", "t.ld:1:1: expected a command or an assignment"},
      {"KEEP = 1;", "t.ld:1:1: expected a command or an assignment"},
      {"\"\" = 1;", "t.ld:1:1: empty name"},
      {". 1;", "t.ld:1:3: expected an assignment operator after '.'"},
      {"OUTPUT_FORMAT()", "t.ld:1:15: expected an argument in OUTPUT_FORMAT"},
      {"ASSERT(1 \"m\")", "t.ld:1:10: expected ',' after the condition of ASSERT"},
      // MEMORY.
      {"MEMORY { R : ORIGIN = 0, LENGTH = 1 R : ORIGIN = 1, LENGTH = 1 }",
       "t.ld:1:37: memory region 'R' is defined twice"},
      {"MEMORY { R (rwq) : ORIGIN = 0, LENGTH = 1 }",
       "t.ld:1:13: invalid character 'q' in memory region attributes"},
      {"MEMORY { R : START = 0, LENGTH = 1 }", "t.ld:1:14: expected ORIGIN in memory region 'R'"},
      {"MEMORY { R : ORIGIN = 0 }", "t.ld:1:25: expected LENGTH in memory region 'R'"},
      {"MEMORY { R ORIGIN = 0, LENGTH = 1 }", "t.ld:1:12: expected ':' after memory region 'R'"},
      {"MEMORY { R : ORIGIN 0, LENGTH = 1 }", "t.ld:1:21: expected '=' after ORIGIN"},
      // Output sections.
      {"SECTIONS { .text { } }", "t.ld:1:18: expected ':' after output section name"},
      {"SECTIONS { .text 0x100 { } }", "t.ld:1:24: expected ':' after the output section address"},
      {"SECTIONS { .text : *(.text) }", "t.ld:1:20: expected '{' in output section '.text'"},
      {"SECTIONS { .text : { *(.text) ",
       "t.ld:1:31: expected '}' at the end of output section '.text'"},
      {"SECTIONS { .text : { *(.text ; } }", "t.ld:1:30: expected ')' after section pattern"},
      {"SECTIONS { .text : { *( ) } }", "t.ld:1:25: expected a section pattern"},
      {"SECTIONS { .text : { *(KEEP(.x)) } }", "t.ld:1:24: expected a section pattern"},
      {"SECTIONS { .t : { KEEP(*(.a) } }",
       "t.ld:1:30: expected ')' after the input section description in KEEP"},
      {"SECTIONS { .t : { *(SORT_BY_INIT_PRIORITY(SORT(.a))) } }",
       "t.ld:1:43: SORT cannot stand in SORT_BY_INIT_PRIORITY"},
      {"SECTIONS { .t : { *(EXCLUDE_FILE() .a) } }",
       "t.ld:1:34: expected a file pattern in EXCLUDE_FILE"},
      {"SECTIONS { .t : { x = 1 } }", "t.ld:1:25: expected ';' after assignment"},
      {"SECTIONS { .t : { BYTE(1 2) } }", "t.ld:1:26: expected ')' after the value of BYTE"},
      {"SECTIONS { .t : { } > }", "t.ld:1:23: expected a memory region name after '>'"},
      {"SECTIONS { .t : { } AT FLASH }", "t.ld:1:24: expected '>' after AT"},
      {"SECTIONS { .t : AT 4 { } }", "t.ld:1:20: expected '(' after AT"},
      {"SECTIONS { .t (NOLOAD : { } }", "t.ld:1:23: expected ')' after the section type"},
      // Expressions.
      {"x = ;", "t.ld:1:5: expected an expression"},
      {"x = 1 +;", "t.ld:1:8: expected an expression"},
      {"x = (1;", "t.ld:1:7: expected ')' after the expression"},
      {"x = 1 ? 2;", "t.ld:1:10: expected ':' in conditional expression"},
      {"x = foo(1);", "t.ld:1:5: unknown function 'foo'"},
      {"x = NOLOAD;", "t.ld:1:5: NOLOAD cannot stand in an expression"},
      {"x = ALIGN;", "t.ld:1:10: expected '(' after ALIGN"},
      {"x = MAX(1);", "t.ld:1:10: expected ',' in MAX"},
      {"x = ADDR();", "t.ld:1:10: expected a name in ADDR"},
      {"x = CONSTANT(PAGESIZE);", "t.ld:1:14: expected MAXPAGESIZE or COMMONPAGESIZE in CONSTANT"},
      // What GNU ld has and this reader refuses, said plainly.
      {"PHDRS { text PT_LOAD; }", "t.ld:1:1: PHDRS is not supported"},
      {"VERSION { }", "t.ld:1:1: VERSION is not supported"},
      {"INPUT(a.o)", "t.ld:1:1: INPUT is not supported"},
      {"GROUP(libc.a)", "t.ld:1:1: GROUP is not supported"},
      {"SECTIONS { } INSERT AFTER .text;", "t.ld:1:14: INSERT is not supported"},
      {"REGION_ALIAS(\"A\", B)", "t.ld:1:1: REGION_ALIAS is not supported"},
      {"SECTIONS { OVERLAY : { } }", "t.ld:1:12: OVERLAY is not supported"},
      {"SECTIONS { .t (COPY) : { } }", "t.ld:1:16: section type COPY is not supported"},
      {"SECTIONS { .t : ONLY_IF_RO { } }", "t.ld:1:17: ONLY_IF_RO is not supported"},
      {"SECTIONS { .t : { } :text }", "t.ld:1:21: program headers (':phdr') are not supported"},
      {"SECTIONS { .t : { INPUT_SECTION_FLAGS(SHF_ALLOC) *(.t) } }",
       "t.ld:1:19: INPUT_SECTION_FLAGS is not supported"},
      {"x = SEGMENT_START(\"text\", 0);", "t.ld:1:5: SEGMENT_START is not supported"},
      {"x = DATA_SEGMENT_ALIGN(1, 2);", "t.ld:1:5: DATA_SEGMENT_ALIGN is not supported"},
      {"INCLUDE other.ld", "t.ld:1:1: cannot INCLUDE 'other.ld': no script search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Most rows need no include reader. The INCLUDE row uses its absence: without a reader, the
    // parser refuses the command and gives its own message.
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

// No input recurses without bound: deep nesting is an error, not a crash.
TEST(ScriptSyntax, NestingIsBounded) {
  // The four characters of "x = " come first, so column 261 is the 257th parenthesis: the parser
  // stops there and does not read the remaining ones. The unary minus signs below reach the same
  // bound at the same column, since they nest in the same way.
  const std::string parens =
      "x = " + std::string(100000, '(') + "1" + std::string(100000, ')') + ";";
  EXPECT_EQ(parse_error(parens), "t.ld:1:261: expression nested too deeply");
  const std::string negations = "x = " + std::string(100000, '-') + "1;";
  EXPECT_EQ(parse_error(negations), "t.ld:1:261: expression nested too deeply");
  // A long chain nests no parser call, but the tree it makes is deep.
  std::string chain = "x = 1";
  // Addition groups from the left, so each new + puts the sum so far one level deeper. The n-th +
  // stands at column 4n + 3, which makes column 515 the 128th one. The bound on the tree therefore
  // acts although the parser itself does not nest.
  for (int i = 0; i < 100000; ++i)
    chain += " + 1";
  chain += ";";
  EXPECT_EQ(parse_error(chain), "t.ld:1:515: expression nested too deeply");
  // Just under the bound is fine, and its dump reads back.
  std::string deep = "x = 1";
  // Wraps the expression once per round. substr(4) drops the leading "x = " before the text is put
  // into the new negation. The single number has depth 1 and a negation adds one, while the
  // parentheses add nothing to the tree, so the last round reaches the bound exactly.
  for (std::uint32_t i = 1; i < script::max_expression_depth; ++i)
    deep = "x = -(" + deep.substr(4) + ")";
  const Script tree = parsed(deep + ";");
  ASSERT_EQ(tree.statements.size(), 1U);
  EXPECT_EQ(std::get<script::Assignment>(tree.statements[0]).value.depth,
            script::max_expression_depth);
  // The dump puts parentheses around each negation, which uses up nesting in the parser as well. A
  // tree of the greatest allowed depth must still be readable from its own dump.
  EXPECT_TRUE(script::parse_script("dump.ld", script::dump(tree)).has_value());
}

// ---- INCLUDE ----

class Files {
public:
  // Stands in for the search of script files: a map from names to contents, which is moved in and
  // does not change afterwards.
  explicit Files(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  // The returned function keeps a pointer to this object, so the object has to outlive the parse
  // and must stay where it is.
  script::IncludeReader reader() {
    return [this](std::string_view name) -> std::expected<script::ScriptFile, std::string> {
      // Recorded before the lookup, so a name that is not found appears in the list too.
      reads.emplace_back(name);
      const auto found = files_.find(name);
      if (found == files_.end())
        return std::unexpected("cannot find linker script " + std::string(name));
      // The file is returned under a name different from the one requested. Positions that start
      // with "lib/" therefore show that the parser takes the reader's name and not the text after
      // INCLUDE.
      return script::ScriptFile{"lib/" + found->first, found->second};
    };
  }
  // The requested names in order, for tests that check when each file is read.
  std::vector<std::string> reads;

private:
  // The transparent comparison lets find take the string_view directly, without a temporary
  // string.
  std::map<std::string, std::string, std::less<>> files_;
};

TEST(ScriptInclude, ReadsWhereItStands) {
  // Between them these files are included at the top level, inside MEMORY, inside SECTIONS and
  // inside an output section. What each holds has to suit the place where it is included.
  Files files({
      {"memory.ld", "FLASH (rx) : ORIGIN = 0, LENGTH = 1K\nRAM (rw) : ORIGIN = 0x100, LENGTH = 1K"},
      {"symbols.ld", "_stack = 0x800; INCLUDE \"more.ld\""},
      {"more.ld", "_heap = 0x400;"},
      {"sections.ld", ".text : { INCLUDE text-items.ld } > FLASH"},
      {"text-items.ld", "*(.text*)\n. = ALIGN(4);"},
  });
  const Script tree = parsed("INCLUDE symbols.ld\nMEMORY { INCLUDE memory.ld }\nSECTIONS { INCLUDE "
                             "sections.ld .data : { } }",
                             files.reader());
  EXPECT_EQ(script::dump(tree), "MEMORY {\n"
                                "  FLASH (rx) : ORIGIN = 0x0, LENGTH = 0x400\n"
                                "  RAM (rw) : ORIGIN = 0x100, LENGTH = 0x400\n"
                                "}\n"
                                "SECTIONS {\n"
                                "  _stack = 0x800;\n"
                                "  _heap = 0x400;\n"
                                "  .text : {\n"
                                "    *(.text*)\n"
                                "    . = ALIGN(0x4);\n"
                                "  } > FLASH\n"
                                "  .data : {\n"
                                "  }\n"
                                "}\n");
  // Files are read at the moment their INCLUDE is reached, with nested ones first: more.ld is
  // requested while symbols.ld is being read, and therefore before memory.ld.
  EXPECT_EQ(files.reads, (std::vector<std::string>{"symbols.ld", "more.ld", "memory.ld",
                                                   "sections.ld", "text-items.ld"}));
  // Each node keeps the file it came from, under the name the reader gave.
  EXPECT_EQ(std::get<script::Assignment>(tree.statements[1]).where.str(), "lib/more.ld:1:1");
  // RAM is defined on the second line of the included file, and lines are counted from the start
  // of that file.
  EXPECT_EQ(tree.regions[1].where.str(), "lib/memory.ld:2:1");
  const auto& text = std::get<script::OutputSection>(tree.statements[2]);
  // This is the place of the assigned value and not of the assignment: ALIGN begins at column 5,
  // after the location counter and the equals sign.
  EXPECT_EQ(std::get<script::Assignment>(text.items[1]).value.where.str(), "lib/text-items.ld:2:5");
  // After an included file ends, positions continue in the file that included it. .data stands at
  // column 32 of the third line, behind the INCLUDE.
  EXPECT_EQ(std::get<script::OutputSection>(tree.statements[3]).where.str(), "t.ld:3:32");
}

TEST(ScriptInclude, Errors) {
  // Besides a plain syntax error these hold a file that includes itself, two that include each
  // other, and two that open or close a brace without its partner. A block has to end in the file
  // where it began, so open.ld is refused even though the including script has a closing brace to
  // spare.
  std::map<std::string, std::string, std::less<>> tree = {
      {"bad.ld", "x = 1 +;"},   {"self.ld", "INCLUDE self.ld"}, {"a.ld", "INCLUDE b.ld"},
      {"b.ld", "INCLUDE a.ld"}, {"open.ld", ".text : {"},       {"close.ld", "} x = 1;"},
  };
  // A chain deeper than the bound: deep0.ld includes deep1.ld, and so on.
  for (std::size_t i = 0; i <= script::max_include_depth; ++i)
    tree["deep" + std::to_string(i) + ".ld"] = "INCLUDE deep" + std::to_string(i + 1) + ".ld";
  // Many includes of an empty file: each is cheap, but there is a bound.
  tree["empty.ld"] = "";
  std::string many;
  for (std::size_t i = 0; i <= script::max_includes; ++i)
    many += "INCLUDE empty.ld\n";
  tree["many.ld"] = many;
  // The map is moved away here, so it has to be complete before this line.
  Files files(std::move(tree));

  // An INCLUDE of a file still being read is found by the name the reader returned, and the place
  // is the file name in the innermost script. In the deep chain deep0.ld is level 1 and deep15.ld
  // is level 16, so the INCLUDE in deep15.ld is the first one too many.
  const struct {
    std::string_view text, message;
  } cases[] = {
      {"INCLUDE missing.ld", "t.ld:1:9: cannot find linker script missing.ld"},
      {"INCLUDE", "t.ld:1:8: expected a file name after INCLUDE"},
      {"INCLUDE bad.ld", "lib/bad.ld:1:8: expected an expression"},
      {"INCLUDE self.ld", "lib/self.ld:1:9: INCLUDE of 'lib/self.ld' while it is being read"},
      {"INCLUDE a.ld", "lib/b.ld:1:9: INCLUDE of 'lib/a.ld' while it is being read"},
      {"SECTIONS { INCLUDE open.ld } }",
       "lib/open.ld:1:10: expected '}' at the end of output section '.text'"},
      {"SECTIONS { .t : { INCLUDE close.ld } }",
       "lib/close.ld:1:1: unexpected '}' in an included script"},
      {"INCLUDE deep0.ld", "lib/deep15.ld:1:1: INCLUDE nested more than 16 deep"},
      {"INCLUDE many.ld", "lib/many.ld:1024:1: more than 1024 INCLUDEs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text, files.reader()), c.message);
  }
}

// ---- patterns ----

TEST(ScriptPatterns, GlobMatch) {
  // A pattern has to match the whole text, not a part of it: ".text" does not match ".text.x", and
  // "a*b*c" does not match "abcb" because the text must end in c. A star also matches nothing at
  // all, and it matches slashes, so one pattern can cover a whole path. A class may be negated
  // with either ! or ^.
  const struct {
    std::string_view pattern, text;
    bool matches;
  } cases[] = {
      {"*", "", true},
      {"*", "anything/at all", true},
      {".text", ".text", true},
      {".text", ".text.x", false},
      {".text*", ".text", true},
      {".text*", ".text.startup", true},
      {".text.*", ".text", false},
      {".text", ".tex", false},
      {".text*", ".tex", false},
      {".te?t*", ".text.x", true},
      {"a\\*", "a*", true}, // an escaped star is no wildcard
      {"a\\*", "ab", false},
      {"*crtbegin?.o", "/usr/lib/crtbeginS.o", true},
      {"*crtbegin?.o", "crtbegin.o", false},
      {"?", "", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcb", false},
      {"*.o", "x.o.o", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c0-9]", "7", true},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[^a-c]", "b", false},
      {"[]]", "]", true},     // ']' first is a member
      {"[!]]", "a", true},    //
      {"[a-]", "-", true},    // '-' last is a member
      {"[abc", "[abc", true}, // never closed: a plain '['
      {"[abc", "a", false},   //
      {"\\*", "*", true},
      {"\\*", "a", false},
      {".ctors.[0-9][0-9][0-9][0-9][0-9]", ".ctors.00100", true},
      {"*(", "x(", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    // The pattern and the text are shown together, since many rows differ in just one of the two.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(script::glob_match(c.pattern, c.text), c.matches);
  }
}

TEST(ScriptPatterns, GlobMatchIsNotExponential) {
  // Backtracking into every star would take 2^40 steps here.
  const std::string pattern = std::string(40, '*').replace(0, 0, "a") + "b";
  std::string text(4000, 'a');
  // The text has no b, so a matcher can refuse it only after ruling out the ways to share 3999
  // characters among the stars. With a b added below, the same pattern matches, so the refusal is
  // due to the missing letter and not to the length.
  EXPECT_FALSE(script::glob_match(pattern, text));
  text += 'b';
  EXPECT_TRUE(script::glob_match(pattern, text));
}

TEST(ScriptPatterns, FileMatchesArchiveMembers) {
  // An empty archive means that the file was given on its own. A pattern without a colon looks at
  // the file's name and ignores the archive. With a colon, the part before it must match the
  // archive as it is written, path included: "libc.a:" does not match /usr/lib/libc.a, while
  // "*libc.a:" does. Nothing before the colon means a file outside any archive, and nothing after
  // it accepts any member.
  const struct {
    std::string_view pattern, file, archive;
    bool matches;
  } cases[] = {
      {"*", "main.o", "", true},
      {"*", "memcpy.o", "/usr/lib/libc.a", true},
      {"*memcpy.o", "memcpy.o", "/usr/lib/libc.a", true}, // a member by its own name
      {"libc.a:memcpy.o", "memcpy.o", "libc.a", true},
      {"libc.a:memcpy.o", "memset.o", "libc.a", false},
      {"libc.a:memcpy.o", "memcpy.o", "/usr/lib/libc.a", false},
      {"*libc.a:*", "memcpy.o", "/usr/lib/libc.a", true},
      {"*libc.a:*", "memcpy.o", "", false},
      {"*libc.a:", "memcpy.o", "/usr/lib/libc.a", true}, // every member
      {"libc.a:", "libc.a", "", false},
      {":main.o", "main.o", "", true}, // in no archive
      {":main.o", "main.o", "libx.a", false},
      {":*", "main.o", "", true},
  };
  for (const auto& c : cases) {
    // Shows the case in the linker's own notation, archive(member), with nothing in front of the
    // parentheses for a file outside an archive.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.archive) + "(" +
                 std::string(c.file) + ")");
    EXPECT_EQ(script::file_matches(c.pattern, c.file, c.archive), c.matches);
  }
}

} // namespace
