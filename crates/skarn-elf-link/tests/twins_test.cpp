// SPDX-License-Identifier: MIT
// The differential harness on its own: the twins it writes have one shape,
// GNU ld's layout of them reads back as worked out by hand, and the
// comparison names every difference.
#include "readelf_check.hpp"
#include "twins.hpp"

#include <elf.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using twins::Binding;
using twins::Layout;
using twins::Shape;

// These two flag sets appear in the shapes and again in the layouts expected below; read-only data
// uses plain SHF_ALLOC. In the described rows they print as AX, WA and A.
constexpr std::uint64_t ax = SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t wa = SHF_ALLOC | SHF_WRITE;

// Three objects, the last a member of libx.a that b.o pulls in:
//   a.o  .text 8 (align 4): _start, here (local) at 4
//        .rodata.table 16 (8): table; .quad foo, .long buf+4, .long maybe (weak, undefined)
//        .init_array 8 (8): .quad _start; .bss.buf 32 (16): buf (local)
//        cm: common 24 (16); limit: absolute 0x1234
//   b.o  .text 6 (2): foo at 0, hook (weak) at 4; .data 16 (8): d (local), .quad helper at 8
//   c.o  .text.helper 4 (4): helper
Shape sample() {
  // A bare label() comes out as a global NOTYPE symbol of size 0, as the rows for here and buf
  // show apart from their local binding. _start and table therefore get their type and size by
  // hand.
  twins::SymbolShape start = twins::label("_start", ".text", 0);
  start.type = STT_FUNC;
  start.size = 8;
  twins::SymbolShape table = twins::label("table", ".rodata.table", 0);
  table.type = STT_OBJECT;
  table.size = 16;
  // The order in these lists matters, since the tests edit by index. In a, sections[1] is
  // .rodata.table and sections[3] is .bss.buf; symbols[1], [2] and [4] are here, table and cm;
  // references[2] is the field for maybe and references[3] the one in .init_array. Inserting an
  // entry in the middle shifts what those edits hit.
  return {
      {.name = "a",
       .sections = {{".text", ax, SHT_PROGBITS, 8, 4, {0x90, 0x91, 0x92}},
                    {".rodata.table", SHF_ALLOC, SHT_PROGBITS, 16, 8},
                    {".init_array", wa, SHT_INIT_ARRAY, 8, 8},
                    {".bss.buf", wa, SHT_NOBITS, 32, 16}},
       .symbols = {start, twins::label("here", ".text", 4, Binding::local), table,
                   twins::label("buf", ".bss.buf", 0, Binding::local), twins::common("cm", 24, 16),
                   twins::absolute("limit", 0x1234), twins::undefined("maybe", Binding::weak)},
       .references = {{".rodata.table", 0, "foo", 8},
                      {".rodata.table", 8, "buf", 4, 4},
                      {".rodata.table", 12, "maybe", 4},
                      {".init_array", 0, "_start", 8}}},
      {.name = "b",
       .sections = {{".text", ax, SHT_PROGBITS, 6, 2},
                    {".data", wa, SHT_PROGBITS, 16, 8, {1, 2, 3, 4, 5, 6, 7, 8}}},
       .symbols = {twins::label("foo", ".text", 0), twins::label("hook", ".text", 4, Binding::weak),
                   twins::label("d", ".data", 0, Binding::local)},
       .references = {{".data", 8, "helper", 8}}},
      {.name = "c",
       .archive = "libx.a",
       .sections = {{".text.helper", ax, SHT_PROGBITS, 4, 4}},
       .symbols = {twins::label("helper", ".text.helper", 0)}},
  };
}

// Writes the twins for a test and records a failure without stopping, because an ASSERT macro
// cannot be used in a function that returns a value. After a failure the caller goes on with a
// default Twins. The result owns the scratch folder, so keep it alive while any path into it is in
// use.
twins::Twins written(const Shape& shape, std::string_view script = {}) {
  auto made = twins::write_twins(shape, script);
  EXPECT_TRUE(made) << made.error();
  return made ? std::move(*made) : twins::Twins{};
}

// Lists the x86-64 relocation type names of an object in the order readelf prints them. Headings
// and blank lines drop out because they lack the R_X86_64_ prefix.
std::vector<std::string> relocation_types(const std::filesystem::path& object) {
  const std::string text = test_objects::command_output("readelf -r -W '" + object.string() + "'");
  std::vector<std::string> types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find("R_X86_64_") != std::string::npos)
      types.push_back(twins::detail::words(line).at(2));
  return types;
}

// --- The twins ---------------------------------------------------------------

TEST(Twins, HaveTheSameSectionsAndSymbols) {
  // The variable may share the namespace's name: a name in front of :: is looked up among
  // namespaces and types, so twins::object_summary still finds the function.
  const twins::Twins twins = written(sample());
  // written() carries on after a failure, so the test stops here before it looks for files that
  // were not produced.
  ASSERT_FALSE(twins.scratch.path().empty());
  // c.o is not listed by itself: its archive stands in for it, after b.o. GNU ld takes a member
  // from an archive for symbols undefined at that point, so libx.a has to follow the object that
  // needs helper.
  EXPECT_EQ(twins.inputs, (std::vector<std::string>{"a.o", "b.o", "libx.a"}));
  EXPECT_TRUE(twins_agree(twins));
  // Not two empty listings: the shape's own rows, and the sections every
  // assembler's object starts with.
  const auto summary = twins::object_summary(twins.vortan() / "a.o");
  ASSERT_TRUE(summary) << summary.error();
  // For a common symbol ELF keeps the alignment in the value field, hence cm at 0x10 (16) with
  // size 24. foo is not among a's symbols; the reference in .rodata.table is what brings in its
  // undefined row.
  for (const char* row :
       {"section .text PROGBITS AX size 0x8 align 4", "section .data PROGBITS WA size 0x0 align 1",
        "section .bss NOBITS WA size 0x0 align 1",
        "section .rodata.table PROGBITS A size 0x10 align 8",
        "section .init_array INIT_ARRAY WA size 0x8 align 8",
        "section .bss.buf NOBITS WA size 0x20 align 16",
        "symbol _start FUNC GLOBAL .text 0x0 size 8", "symbol here NOTYPE LOCAL .text 0x4 size 0",
        "symbol buf NOTYPE LOCAL .bss.buf 0x0 size 0", "symbol cm OBJECT GLOBAL COM 0x10 size 24",
        "symbol limit NOTYPE GLOBAL ABS 0x1234 size 0", "symbol maybe NOTYPE WEAK UND 0x0 size 0",
        "symbol foo NOTYPE GLOBAL UND 0x0 size 0"})
    EXPECT_NE(std::ranges::find(*summary, row), summary->end()) << row;
  // Six sections and eight symbols: the thirteen rows above and the one for table. The exact count
  // catches stray rows that the search above would let pass.
  EXPECT_EQ(summary->size(), 14U) << testing::PrintToString(*summary);
}

TEST(Twins, ReferToSymbolsOnlyThroughDataFields) {
  const twins::Twins twins = written(sample());
  // The field width picks the type: 8 bytes give R_X86_64_64 and 4 bytes give R_X86_64_32. The
  // order is foo, buf, maybe from .rodata.table, then _start from .init_array.
  EXPECT_EQ(relocation_types(twins.x86() / "a.o"),
            (std::vector<std::string>{"R_X86_64_64", "R_X86_64_32", "R_X86_64_32", "R_X86_64_64"}));
  const auto entries = test_objects::readelf_entries((twins.vortan() / "a.o").string(),
                                                     ".rela.rodata.table", true, true);
  // One entry for each field of .rodata.table. The count is asserted because the lines below index
  // up to entries[2].
  ASSERT_EQ(entries.size(), 3U);
  // On the Vortan side the 8-byte field for foo has type 5, and the two 4-byte fields, for buf and
  // maybe, have type 4.
  EXPECT_EQ(entries[0].type, 5U);
  EXPECT_EQ(entries[1].type, 4U);
  // This is the 4 of buf+4. As buf sits at offset 0 of .bss.buf, the addend is the same whether
  // the entry names the symbol or its section.
  EXPECT_EQ(entries[1].addend, 4);
  EXPECT_EQ(entries[2].type, 4U);
  // The archive's index finds helper in both twins.
  for (const auto& dir : {twins.vortan(), twins.x86()}) {
    // nm -s prints the archive's symbol index, which a linker uses to find the member defining a
    // name. Error output is merged in so that a failing nm shows up in the test's message.
    const std::string index =
        test_objects::command_output("nm -s '" + (dir / "libx.a").string() + "' 2>&1");
    EXPECT_NE(index.find("helper in c.o"), std::string::npos) << index;
  }
}

TEST(Twins, DifferingTwinsAreNamedRowByRow) {
  const twins::Twins twins = written(sample());
  // A Vortan a.o whose .rodata.table is aligned to 4 and whose table is weak.
  Shape changed = sample();
  // The alignment was 8 and the binding global. One edit touches a section row and the other a
  // symbol row, so both kinds of row are exercised.
  changed[0].sections[1].alignment = 4;
  changed[0].symbols[2].binding = Binding::weak;
  // Overwrites the Vortan a.o alone; the x86-64 one still has the shape as first written, so the
  // pair now disagrees.
  test_objects::write_file((twins.vortan() / "a.o").string(),
                           twins::vortan_object(changed[0]).bytes());
  const testing::AssertionResult agree = twins_agree(twins);
  ASSERT_FALSE(agree);
  const std::string message = agree.message();
  EXPECT_NE(message.find("the twins of a.o differ"), std::string::npos) << message;
  // Rows are compared as whole lines, so one changed property shows up twice: the Vortan row with
  // the new value and the x86-64 row with the old one.
  for (const char* line : {"Vortan only: section .rodata.table PROGBITS A size 0x10 align 4",
                           "x86-64 only: section .rodata.table PROGBITS A size 0x10 align 8",
                           "Vortan only: symbol table OBJECT WEAK .rodata.table 0x0 size 16",
                           "x86-64 only: symbol table OBJECT GLOBAL .rodata.table 0x0 size 16"})
    EXPECT_NE(message.find(line), std::string::npos) << message;
  // b.o was left as written, so an object that agrees must not be mentioned.
  EXPECT_EQ(message.find("b.o"), std::string::npos) << message;
}

TEST(Twins, TheScratchFolderGoesWithThem) {
  // Declared outside the block so that the path outlives the twins whose destruction is being
  // tested.
  std::filesystem::path folder;
  {
    const twins::Twins twins = written(sample(), "SECTIONS { .text : { *(.text*) } }");
    folder = twins.scratch.path();
    // The script is written into both twin folders, so each linker reads its own copy.
    EXPECT_TRUE(std::filesystem::exists(twins.vortan_script()));
    EXPECT_TRUE(std::filesystem::exists(twins.x86() / "script.ld"));
  }
  // An empty path does not exist either, so without this check the last line could pass with
  // nothing having been written.
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Shapes that cannot have twins, each refused with its reason.
TEST(Twins, RefuseShapesAnAssemblerCannotMatch) {
  // edit spoils a good shape in one way. message is the start of the expected error, which lets
  // some cases leave off the rest of a long one.
  struct Case {
    const char* name;
    void (*edit)(Shape&);
    const char* message;
  };
  // The numbers come from the sample. Fields of .rodata.table cover 0-8, 8-12 and 12-16, so a
  // label at 2 is inside the first and an 8-byte field at 4 runs into two of them. In .init_array,
  // 4 + 8 = 12 passes the size of 8. In b, a .data field at 4 meets the eight given bytes, and
  // hook at 7 is beyond a .text of 6.
  const std::vector<Case> cases = {
      {"a weak undefined symbol nothing refers to",
       [](Shape& s) { s[0].references.erase(s[0].references.begin() + 2); },
       "object 'a': symbol 'maybe': a weak undefined symbol needs a reference"},
      {"a label inside a field",
       [](Shape& s) { s[0].symbols.push_back(twins::label("mid", ".rodata.table", 2)); },
       "object 'a': reference at '.rodata.table'+0: a label lies inside the field"},
      {"overlapping fields",
       [](Shape& s) { s[0].references.push_back({".rodata.table", 4, "foo", 8}); },
       "object 'a': reference at '.rodata.table'+4: overlaps another field"},
      {"a field past the end",
       [](Shape& s) { s[0].references.push_back({".init_array", 4, "x", 8}); },
       "object 'a': reference at '.init_array'+4: past the end of its section"},
      {"a field over given bytes", [](Shape& s) { s[1].references[0].offset = 4; },
       "object 'b': reference at '.data'+4: over the section's given bytes"},
      {"a field in NOBITS", [](Shape& s) { s[0].references.push_back({".bss.buf", 0, "x", 8}); },
       "object 'a': reference at '.bss.buf'+0: a NOBITS section holds no field"},
      {"a field of 2 bytes", [](Shape& s) { s[0].references[3].width = 2; },
       "object 'a': reference at '.init_array'+0: a field is 4 or 8 bytes"},
      {"NOBITS with bytes", [](Shape& s) { s[0].sections[3].bytes = {1}; },
       "object 'a': section '.bss.buf': NOBITS has no bytes"},
      {"a flag beyond A, W and X", [](Shape& s) { s[0].sections[1].flags |= SHF_MERGE; },
       "object 'a': section '.rodata.table': only SHF_ALLOC, SHF_WRITE and SHF_EXECINSTR"},
      {"alignment 3", [](Shape& s) { s[0].sections[1].alignment = 3; },
       "object 'a': section '.rodata.table': alignment is not a power of two"},
      {"a section twice", [](Shape& s) { s[1].sections.push_back(s[1].sections[0]); },
       "object 'b': section '.text': named twice"},
      {"a local common symbol", [](Shape& s) { s[0].symbols[4].binding = Binding::local; },
       "object 'a': symbol 'cm': a common symbol is global"},
      {"a .L name", [](Shape& s) { s[0].symbols[1].name = ".Lhere"; },
       "object 'a': symbol '.Lhere': a name needs"},
      {"a label in no section", [](Shape& s) { s[1].symbols[2].section = ".rodata"; },
       "object 'b': symbol 'd': no section '.rodata'"},
      {"a label past its section", [](Shape& s) { s[1].symbols[1].value = 7; },
       "object 'b': symbol 'hook': past the end of its section"},
      {"two objects of one name", [](Shape& s) { s[2].name = "a"; }, "object 'a': named twice"},
      {"a name the shell would split", [](Shape& s) { s[2].archive = "lib x.a"; },
       "object 'c': archive 'lib x.a' needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shape for each case, so edits do not add up and each error has a single cause.
    Shape shape = sample();
    c.edit(shape);
    const auto checked = twins::check(shape);
    // An accepted shape has no error to read, so the test has to stop before the next line.
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.message)) << checked.error();
    // Writing must refuse the same shapes as check(), not go on to make files from them.
    EXPECT_FALSE(twins::write_twins(shape));
  }
  // The unedited sample passes, so the refusals above come from the edits.
  EXPECT_TRUE(twins::check(sample()));
}

// --- GNU ld's layout, read back ----------------------------------------------

struct GnuCase {
  const char* name;
  std::string script;
  std::vector<std::string> options;
  std::uint64_t entry;
  // Each row gives name, type, flags, VMA, LMA and size, in output order.
  std::vector<twins::LaidSection> sections;
  // Listed in the order of the shape for easy reading; the test sorts them before comparing.
  std::vector<std::pair<const char*, std::uint64_t>> symbols;
};

// Laid out by hand. In file order: a's .text (8, align 4), b's (6, align 2),
// c's .text.helper (4, align 4); a's .rodata.table (16, align 8); a's
// .init_array (8, align 8); b's .data (16, align 8); a's .bss.buf (32, align
// 16), then cm (24, align 16).
std::vector<GnuCase> gnu_cases() {
  // Second case: table joins .text at offset 0x18, making it 0x28 long, so .data is loaded at
  // 0x8000028, the value of _sidata. .data holds d's 16 bytes and the 8 of .init_array, 0x18 in
  // all. .bss is aligned from 0x20000018 to 0x20000020, while its load address is 0x8000028 + 0x18
  // = 0x8000040.
  return {
      {"one run from 0x1000",
       "SECTIONS { . = 0x1000; .text : { *(.text*) } .rodata : { *(.rodata*) }\n"
       "  .init_array : { *(.init_array) } .data : { *(.data*) }\n"
       "  .bss : { *(.bss*) *(COMMON) } }\n",
       {},
       0x1000,
       {{".text", SHT_PROGBITS, ax, 0x1000, 0x1000, 0x14},
        {".rodata", SHT_PROGBITS, SHF_ALLOC, 0x1018, 0x1018, 0x10},
        {".init_array", SHT_INIT_ARRAY, wa, 0x1028, 0x1028, 0x8},
        {".data", SHT_PROGBITS, wa, 0x1030, 0x1030, 0x10},
        {".bss", SHT_NOBITS, wa, 0x1040, 0x1040, 0x38}},
       {{"_start", 0x1000},
        {"here", 0x1004},
        {"foo", 0x1008},
        {"hook", 0x100c},
        {"helper", 0x1010},
        {"table", 0x1018},
        {"d", 0x1030},
        {"buf", 0x1040},
        {"cm", 0x1060},
        {"limit", 0x1234}}},
      {"flash and RAM, -e foo",
       "MEMORY { FLASH (rx) : ORIGIN = 0x8000000, LENGTH = 64K\n"
       "         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 8K }\n"
       "SECTIONS {\n"
       "  .text : { *(.text*) *(.rodata*) } > FLASH\n"
       "  .data : { *(.data*) *(.init_array) } > RAM AT> FLASH\n"
       "  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM\n"
       "  _sidata = LOADADDR(.data);\n"
       "}\n",
       {"-e", "foo"},
       0x8000008,
       // .bss follows .data in RAM without a load region of its own, so it
       // takes .data's and is loaded where .data's load ends, unaligned.
       {{".text", SHT_PROGBITS, ax, 0x8000000, 0x8000000, 0x28},
        {".data", SHT_PROGBITS, wa, 0x20000000, 0x8000028, 0x18},
        {".bss", SHT_NOBITS, wa, 0x20000020, 0x8000040, 0x38}},
       {{"_start", 0x8000000},
        {"here", 0x8000004},
        {"foo", 0x8000008},
        {"hook", 0x800000c},
        {"helper", 0x8000010},
        {"table", 0x8000018},
        {"d", 0x20000000},
        {"buf", 0x20000020},
        {"cm", 0x20000040},
        {"limit", 0x1234},
        {"_sidata", 0x8000028}}},
  };
}

TEST(GnuLayout, ReadsBackWhatTheScriptSays) {
  for (const GnuCase& c : gnu_cases()) {
    SCOPED_TRACE(c.name);
    const twins::Twins twins = written(sample(), c.script);
    const twins::GnuLink linked = twins::gnu_link(twins, c.options);
    ASSERT_EQ(linked.status, 0) << linked.messages;
    // A warning fails the case too, even though ld exits with 0.
    EXPECT_EQ(linked.messages, "");
    const auto layout = twins::gnu_layout(linked.output);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->entry, c.entry);
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(layout->sections.size(), c.sections.size()) << twins::describe(*layout);
    for (std::size_t i = 0; i < c.sections.size(); ++i)
      EXPECT_EQ(twins::describe(layout->sections[i]), twins::describe(c.sections[i]));
    // Every defined symbol, and no section, file or undefined one.
    std::vector<std::string> expected;
    expected.reserve(c.symbols.size());
    // name is a plain C string, so the parentheses build the right-hand side as a std::string
    // first; two character pointers cannot be added.
    for (const auto& [name, value] : c.symbols)
      expected.push_back(name + (" = " + twins::detail::hex(value)));
    std::vector<std::string> found;
    for (const twins::LaidSymbol& symbol : layout->symbols)
      found.push_back(symbol.name + " = " + twins::detail::hex(symbol.value));
    // found is deliberately compared as it comes, so this also checks that gnu_layout returns the
    // symbols in sorted order.
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
  }
}

TEST(GnuLayout, LdsRefusalComesBackWithItsMessage) {
  const twins::Twins twins = written(sample(), "SECTIONS {\n  .text : { *(.text) ) }\n}\n");
  const twins::GnuLink linked = twins::gnu_link(twins);
  EXPECT_NE(linked.status, 0);
  EXPECT_NE(linked.messages.find("script.ld:2: syntax error"), std::string::npos)
      << linked.messages;
  // The output path is still filled in after a failed link, but there is no file behind it, and
  // reading a layout from it gives an error instead of an empty layout.
  EXPECT_FALSE(std::filesystem::exists(linked.output));
  EXPECT_FALSE(twins::gnu_layout(linked.output));
}

// --- Comparing layouts -------------------------------------------------------

Layout small_layout() {
  return {0x1000,
          {{".text", SHT_PROGBITS, ax, 0x1000, 0x1000, 0x20},
           {".data", SHT_PROGBITS, wa, 0x2000, 0x1020, 0x10},
           {".bss", SHT_NOBITS, wa, 0x2010, 0x1030, 0x40}},
          {{"_start", 0x1000}, {"here", 0x1004}, {"here", 0x1010}, {"table", 0x2000}}};
}

TEST(Compare, NamesEveryDifference) {
  struct Case {
    const char* name;
    void (*edit)(Layout&); // of ours
    // Compared in order as well as in content: sections come in layout order, then symbols by
    // name.
    std::vector<std::string> differences;
    // Null in the cases that leave GNU ld's side alone.
    void (*edit_gnu)(Layout&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"none", [](Layout&) {}, {}},
      {"entry", [](Layout& l) { l.entry = 0x1004; }, {"entry: ours 0x1004, GNU ld's 0x1000"}},
      {"VMA, LMA and size",
       [](Layout& l) {
         // VMA and LMA are reported separately, so moving both to 0x2008 gives two lines for
         // .data.
         l.sections[1].address = 0x2008;
         l.sections[1].load_address = 0x2008;
         l.sections[2].size = 0x48;
       },
       {"section .data: VMA ours 0x2008, GNU ld's 0x2000",
        "section .data: LMA ours 0x2008, GNU ld's 0x1020",
        "section .bss: size ours 0x48, GNU ld's 0x40"}},
      {"type and flags",
       [](Layout& l) {
         // .bss is edited first, yet .text is reported first: the order follows the layout, not
         // the edits.
         l.sections[2].type = SHT_PROGBITS;
         l.sections[0].flags = SHF_ALLOC;
       },
       {"section .text: flags ours A, GNU ld's AX",
        "section .bss: type ours PROGBITS, GNU ld's NOBITS"}},
      {"a section on one side only",
       [](Layout& l) { l.sections[1].name = ".sdata"; },
       {"section .sdata: only ours (.sdata PROGBITS WA VMA 0x2000 LMA 0x1020 size 0x10)",
        "section .data: only GNU ld's (.data PROGBITS WA VMA 0x2000 LMA 0x1020 size 0x10)"}},
      {"a symbol's value, and symbols on one side only",
       [](Layout& l) {
         // Renaming _start leaves each side with a symbol the other lacks, while table exists on
         // both and is reported with its two values.
         l.symbols[3].value = 0x2004;
         l.symbols[0].name = "_reset";
       },
       {"symbol _reset: only ours (0x1000)", "symbol _start: only GNU ld's (0x1000)",
        "symbol table: ours 0x2004, GNU ld's 0x2000"}},
      {"locals of one name in another order",
       [](Layout& l) { std::swap(l.symbols[1], l.symbols[2]); },
       {}},
      {"locals of one name, one of them moved",
       [](Layout& l) { l.symbols[2].value = 0x1008; },
       {"symbol here: ours 0x1004 0x1008, GNU ld's 0x1004 0x1010"}},
      {"same-named sections matched in order",
       [](Layout& l) { l.sections[1].name = ".text"; },
       {"section .text: VMA ours 0x2000, GNU ld's 0x2008"},
       [](Layout& l) {
         // Both sides now have two sections named .text. Matched by position, the first pair
         // agrees and the second differs, 0x2000 against 0x2008; a lookup by name alone would
         // compare the wrong pair.
         l.sections[1].name = ".text";
         l.sections[1].address = 0x2008;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout ours = small_layout();
    Layout gnu = small_layout();
    c.edit(ours);
    // Calling through a null function pointer is undefined, so cases without a second edit are
    // skipped here.
    if (c.edit_gnu != nullptr)
      c.edit_gnu(gnu);
    EXPECT_EQ(twins::differences(ours, gnu), c.differences);
  }
}

TEST(Compare, FailureListsTheDifferencesThenBothLayouts) {
  Layout ours = small_layout();
  const Layout gnu = small_layout();
  // Shows that the untouched layouts agree, so the failure below is due to the one size changed
  // next.
  EXPECT_TRUE(twins::same_layout(ours, gnu));
  ours.sections[0].size = 0x24;
  const testing::AssertionResult same = twins::same_layout(ours, gnu);
  ASSERT_FALSE(same);
  // The full text is pinned, including the singular "1 place" and ours before GNU ld's, so any
  // change to the wording or to how a layout is described has to be made here too.
  EXPECT_EQ(std::string(same.message()), "the layout differs from GNU ld's in 1 place:\n"
                                         "  section .text: size ours 0x24, GNU ld's 0x20\n"
                                         "ours:\n"
                                         "  entry 0x1000\n"
                                         "  .text PROGBITS AX VMA 0x1000 LMA 0x1000 size 0x24\n"
                                         "  .data PROGBITS WA VMA 0x2000 LMA 0x1020 size 0x10\n"
                                         "  .bss NOBITS WA VMA 0x2010 LMA 0x1030 size 0x40\n"
                                         "  _start = 0x1000\n"
                                         "  here = 0x1004\n"
                                         "  here = 0x1010\n"
                                         "  table = 0x2000\n"
                                         "GNU ld's:\n"
                                         "  entry 0x1000\n"
                                         "  .text PROGBITS AX VMA 0x1000 LMA 0x1000 size 0x20\n"
                                         "  .data PROGBITS WA VMA 0x2000 LMA 0x1020 size 0x10\n"
                                         "  .bss NOBITS WA VMA 0x2010 LMA 0x1030 size 0x40\n"
                                         "  _start = 0x1000\n"
                                         "  here = 0x1004\n"
                                         "  here = 0x1010\n"
                                         "  table = 0x2000\n");
}

// --- Our side ----------------------------------------------------------------

// The default layout (text, read-only, arrays, data, bss from the base) is a
// script GNU ld can be given, so the whole differential runs today: the
// linker on the Vortan twins against ld.bfd on the x86-64 ones.
TEST(Differential, OurDefaultLayoutAgreesWithTheScriptThatSpellsItOut) {
  // The sections are spelled out in the order of the default layout, and COMMON goes last in .bss
  // so that cm follows buf.
  const std::string script =
      "SECTIONS { . = 0x1000; .text : { *(.text .text.*) }\n"
      "  .rodata : { *(.rodata .rodata.*) } .init_array : { *(.init_array) }\n"
      "  .data : { *(.data .data.*) } .bss : { *(.bss .bss.*) *(COMMON) } }\n";
  // Symbols the default layout defines, which this script does not.
  const std::vector<std::string> ours_only = {
      "_etext",          "etext", "_edata", "edata",
      "__bss_start",     "_end",  "end",    "__init_array_start",
      "__init_array_end"};
  // drop_symbol takes the names in ours_only out of the comparison; without it each would count as
  // a difference. The lambda holds ours_only by reference, so that list has to outlive this
  // object.
  twins::Differential how{
      .configure =
          [](skarn_elf_link::LinkOptions& options, const std::filesystem::path& script) {
            EXPECT_EQ(script.filename(), "script.ld");
            // The script path is not passed on, so our linker uses its built-in layout; the base
            // has to equal the script's ". = 0x1000" for the addresses to match.
            options.base = 0x1000;
          },
      .drop_symbol =
          [&](const twins::LaidSymbol& symbol) {
            return std::ranges::find(ours_only, symbol.name) != ours_only.end();
          },
  };
  EXPECT_TRUE(twins::agree_with_gnu_ld(sample(), script, how));

  // A base the script does not have is found out.
  how.configure = [](skarn_elf_link::LinkOptions& options, const std::filesystem::path&) {
    options.base = 0x2000;
  };
  const testing::AssertionResult moved = twins::agree_with_gnu_ld(sample(), script, how);
  ASSERT_FALSE(moved);
  EXPECT_NE(std::string(moved.message()).find("section .text: VMA ours 0x2000, GNU ld's 0x1000"),
            std::string::npos)
      << moved.message();
}

// The scripts GNU ld's layout was read back for, given to the linker as -T.
TEST(Differential, ScriptedLinksAgreeWithGnuLd) {
  for (const GnuCase& c : gnu_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> options = c.options;
    // The same options reach both linkers by different routes: ld gets them as command-line words,
    // ours as fields set in configure.
    const twins::Differential how{
        .gnu_options = options,
        .configure =
            [&](skarn_elf_link::LinkOptions& link, const std::filesystem::path& script) {
              twins::use_script(link, script);
              // Just the pair "-e name" is translated. A new case in gnu_cases() with other
              // options needs its own translation here, or ld alone would act on them.
              if (options.size() == 2 && options[0] == "-e")
                link.entry = options[1];
            },
    };
    EXPECT_TRUE(twins::agree_with_gnu_ld(sample(), c.script, how));
  }
}

TEST(Differential, EitherLinkFailingSaysWhy) {
  Shape shape = sample();
  // Removes c, the sole member of libx.a, so the archive goes too. The twins can still be written,
  // since a reference to a symbol no object defines is allowed in a shape.
  shape.pop_back(); // helper, which b.o needs, is nowhere
  const twins::Twins twins = written(shape);
  const twins::OurLink ours = twins::our_link(twins);
  // Our linker is run directly because agree_with_gnu_ld stops at ld's failure and would not show
  // that ours refuses too.
  EXPECT_FALSE(ours.result);
  const std::string script = "SECTIONS { .text : { *(.text*) } .data : { *(.data*) } }";
  const testing::AssertionResult agree = twins::agree_with_gnu_ld(shape, script);
  ASSERT_FALSE(agree);
  // ld.bfd goes first, and refuses as well: no helper for b.o's .data.
  EXPECT_NE(std::string(agree.message()).find("ld.bfd failed"), std::string::npos)
      << agree.message();
  // GNU ld opens the quoted name with a backquote and closes it with an apostrophe, so the search
  // text must do the same.
  EXPECT_NE(std::string(agree.message()).find("undefined reference to `helper'"), std::string::npos)
      << agree.message();
}

} // namespace
