// SPDX-License-Identifier: MIT
// The linker laid out by a script, on objects of the tests' builder: the
// addresses and load addresses GNU ld's rules give, worked out by hand here.
#include "link.hpp"
#include "object_builder.hpp"
#include "script.hpp"

#include <elf.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_link::LinkOptions;
using skarn_elf_link::OutputSection;
using test_objects::Builder;

// Section contents of a given length where mostly the size matters; a value other than zero makes
// the bytes recognisable in the output.
std::vector<std::uint8_t> bytes_of(std::size_t count, std::uint8_t value = 0) {
  return std::vector<std::uint8_t>(count, value);
}

// Gives each test its own temporary directory. A test writes objects with write, links them with
// run, and then reads the outcome through result, section, names and symbol, or through lines_ and
// diagnostics_ when the link should fail.
class ScriptLayout : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer. dir_ takes
    // the finished name only after the call has succeeded.
    std::string pattern = (std::filesystem::temp_directory_path() / "skarn-script-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const Builder& object) const {
    const std::string path = (dir_ / name).string();
    test_objects::write_file(path, object.bytes());
    return path;
  }

  // Links `paths` with `text` as the script; false with the messages kept.
  bool run(const std::vector<std::string>& paths, const std::string& text,
           LinkOptions options = {}) {
    // A script that does not parse ends the run here, with the parser's message as the only line
    // and no link attempted.
    auto script = skarn_elf_link::script::parse_script("board.ld", text);
    if (!script) {
      lines_ = {script.error()};
      return false;
    }
    options.script = std::make_shared<const skarn_elf_link::script::Script>(std::move(*script));
    // No error limit, so the tests can compare the complete list of messages without a stop line
    // cutting it short.
    options.error_limit = 0;
    for (const std::string& path : paths)
      options.inputs.push_back({path, false});
    result_ = skarn_elf_link::link(options, diagnostics_);
    lines_ = diagnostics_.lines;
    // The directory's name differs from run to run, so it is cut from the lines and expected texts
    // can say just "a.o". The problems in diagnostics_ keep the full path.
    const std::string prefix = dir_.string() + "/";
    // The search starts again from the front after each erase, so a line that names several files
    // loses the prefix everywhere. It ends because each erase shortens the line.
    for (std::string& line : lines_)
      for (std::size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix))
        line.erase(at, prefix.size());
    return result_.has_value();
  }

  // Throws when the link failed: each test asserts first that it did not.
  [[nodiscard]] const skarn_elf_link::LinkResult& result() const {
    if (!result_)
      throw std::logic_error("the link failed");
    return *result_;
  }

  // The reference points into result_, so it must not be used after another run. A missing section
  // throws, which fails the test instead of comparing against a made-up section.
  [[nodiscard]] const OutputSection& section(std::string_view name) const {
    for (const OutputSection& section : result().executable().sections)
      if (section.name == name)
        return section;
    throw std::runtime_error("no section " + std::string(name));
  }
  // Section names in the order of the output, which is what the tests of placement and of orphans
  // compare.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const OutputSection& section : result().executable().sections)
      names.push_back(section.name);
    return names;
  }
  // A missing symbol gives an empty optional, so comparing it with an address fails as an ordinary
  // mismatch and the test goes on.
  [[nodiscard]] std::optional<std::uint64_t> symbol(std::string_view name) const {
    for (const auto& symbol : result().executable().symbols)
      if (symbol.name == name)
        return symbol.value;
    return std::nullopt;
  }

  std::filesystem::path dir_;
  std::optional<skarn_elf_link::LinkResult> result_;
  skarn_elf_link::Diagnostics diagnostics_;
  std::vector<std::string> lines_;
};

// A Cortex-M style firmware: vectors and code in flash, .data stored in
// flash after the code and copied to RAM, .bss and the stack in RAM.
constexpr const char* flash_and_ram = R"(
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
ENTRY(reset)
_stack_size = 0x400;
SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text .text.*) _etext = .; } > FLASH
  .rodata : { . = ALIGN(4); *(.rodata .rodata.*) } > FLASH
  _sidata = LOADADDR(.data);
  .data : { _sdata = .; *(.data .data.*) _edata = .; } > RAM AT> FLASH
  .bss (NOLOAD) : { _sbss = .; *(.bss .bss.*) *(COMMON) _ebss = .; } > RAM
  ._stack : { . = ALIGN(8); . = . + _stack_size; _estack = .; } > RAM
  ASSERT(_estack <= ORIGIN(RAM) + LENGTH(RAM), "stack does not fit in RAM")
}
)";

Builder firmware() {
  Builder object(true);
  const auto vectors = object.progbits(".isr_vector", bytes_of(0x10), SHF_ALLOC, 4);
  const auto text = object.progbits(".text", bytes_of(0x22), SHF_ALLOC | SHF_EXECINSTR, 2);
  object.progbits(".rodata", bytes_of(0x5), SHF_ALLOC, 1);
  object.progbits(".data", bytes_of(0xc, 7), SHF_ALLOC | SHF_WRITE, 4);
  object.nobits(".bss", 0x20, 8);
  object.symbol({"reset", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  // The object leaves _estack undefined and only the script assigns it. The relocation on
  // .isr_vector therefore resolves only when symbols from the script take part in symbol
  // resolution.
  const auto stack = object.symbol({"_estack", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
  object.relocations(".rela.isr_vector", true, vectors, {{0, 4, stack, 0}});
  return object;
}

// Follows one firmware image through both address spaces. In flash, .text ends at 0x08000010 +
// 0x22 = 0x08000032. The ALIGN(4) inside .rodata then moves to 0x08000034, and five bytes more end
// it at 0x08000039. Its size is 7 because the two padding bytes lie inside the section.
TEST_F(ScriptLayout, FlashAndRamWithDataCopiedFromFlash) {
  ASSERT_TRUE(run({write("fw.o", firmware())}, flash_and_ram)) << testing::PrintToString(lines_);
  EXPECT_TRUE(lines_.empty()) << testing::PrintToString(lines_);
  EXPECT_EQ(names(), (std::vector<std::string>{".isr_vector", ".text", ".rodata", ".data", ".bss",
                                               "._stack"}));
  // On the RAM side, .data ends at 0x2000000c and the object's .bss asks for 8-byte alignment, so
  // .bss starts at 0x20000010. Its 0x20 bytes lead to 0x20000030, where the 0x400 bytes of stack
  // begin and give _estack the value 0x20000430.
  struct Expected {
    const char* name;
    std::uint64_t address, load_address, size;
  };
  // .rodata is aligned by its own ". = ALIGN(4)": 0x8000032 to 0x8000039.
  // .data is loaded at FLASH's next byte, not aligned: only an ALIGN of the
  // statement's own aligns a load address in another region; .bss and the
  // stack take FLASH as their load region from .data and do not advance it.
  for (const Expected& e : {Expected{".isr_vector", 0x08000000, 0x08000000, 0x10},
                            Expected{".text", 0x08000010, 0x08000010, 0x22},
                            Expected{".rodata", 0x08000032, 0x08000032, 0x7},
                            Expected{".data", 0x20000000, 0x08000039, 0xc},
                            Expected{".bss", 0x20000010, 0x08000045, 0x20},
                            Expected{"._stack", 0x20000030, 0x08000045, 0x400}}) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(section(e.name).address, e.address);
    EXPECT_EQ(section(e.name).load_address, e.load_address);
    EXPECT_EQ(section(e.name).size, e.size);
  }
  EXPECT_EQ(section(".bss").type, static_cast<std::uint32_t>(SHT_NOBITS));
  EXPECT_EQ(symbol("_etext"), 0x08000032U);
  // LOADADDR(.data) stands in the script before .data itself, so its value depends on a section
  // laid out later.
  EXPECT_EQ(symbol("_sidata"), 0x08000039U);
  EXPECT_EQ(symbol("_sdata"), 0x20000000U);
  EXPECT_EQ(symbol("_edata"), 0x2000000cU);
  EXPECT_EQ(symbol("_ebss"), 0x20000030U);
  EXPECT_EQ(symbol("_estack"), 0x20000430U);
  // ENTRY(reset) names a symbol at offset 0 of .text, so the entry equals that section's address.
  EXPECT_EQ(result().executable().entry, 0x08000010U);
  // The vector table's first word holds the stack's top.
  const auto& vectors = section(".isr_vector").bytes;
  // Puts the word together from little-endian bytes. The value shows that the relocation was
  // applied with the final address of _estack, known only after the whole layout.
  EXPECT_EQ(vectors[0] | vectors[1] << 8 | vectors[2] << 16 | vectors[3] << 24, 0x20000430);
}

TEST_F(ScriptLayout, TheMapShowsTheScriptsCommandsAndRegions) {
  LinkOptions options;
  // result().map() is read below, so the map has to be requested before the link.
  options.want_map = true;
  ASSERT_TRUE(run({write("fw.o", firmware())}, flash_and_ram, options))
      << testing::PrintToString(lines_);
  const std::string map = skarn_elf_link::map_text(result().executable(), result().map());
  // The rows are searched as substrings, with their column spacing included, so a change in the
  // map's format fails here as well. The numbers in a row are address, load address, size and
  // alignment, in hexadecimal without a prefix.
  for (const char* row :
       {// Outside any section, before the section after it.
        "         8000039          8000039        0     1 _sidata = LOADADDR(.data)\n"
        "        20000000          8000039        c     4 .data\n"
        "        20000000          8000039        0     1         _sdata = .\n",
        // `.` moved, with how far.
        "        20000030          8000045      400     1         . = (. + _stack_size)\n",
        "\nMemory Configuration\n\nName             Origin             Length             "
        "Attributes\n"
        "FLASH            0x0000000008000000 0x0000000000040000 xr\n"
        "RAM              0x0000000020000000 0x0000000000010000 xrw\n"})
    EXPECT_NE(map.find(row), std::string::npos) << row << "\nin\n" << map;
}

// 0x30 bytes in a region of 0x20 leave 0x10 over, which the message gives in decimal as 16.
TEST_F(ScriptLayout, ASectionThatOutgrowsItsRegionIsRefused) {
  const std::string small = R"(
MEMORY { FLASH (rx) : ORIGIN = 0x1000, LENGTH = 0x20 }
SECTIONS { .text : { *(.text*) } > FLASH }
)";
  Builder object(true);
  object.progbits(".text", bytes_of(0x30), SHF_ALLOC | SHF_EXECINSTR, 4);
  EXPECT_FALSE(run({write("a.o", object)}, small));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "error: section '.text' will not fit in region 'FLASH': region 'FLASH' "
                        "overflowed by 16 bytes"}));
}

// An orphan is an input section that no pattern in the script takes. .ramfunc is code and goes
// after .text into ROM at 0x1010. .mydata is writable data and goes after .data, at 0x8008 in RAM.
// Its load address follows from ROM: .ramfunc ends at 0x1014, the 8 bytes of .data end at 0x101c.
// .bss then moves up to 0x800c.
TEST_F(ScriptLayout, OrphansFollowTheSectionOfTheirKindAndTakeItsRegions) {
  const std::string script = R"(
MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x1000
         RAM (rw) : ORIGIN = 0x8000, LENGTH = 0x1000 }
SECTIONS {
  .text : { *(.text) } > ROM
  .data : { *(.data) } > RAM AT> ROM
  .bss : { *(.bss) } > RAM
}
)";
  Builder object(true);
  object.progbits(".text", bytes_of(0x10), SHF_ALLOC | SHF_EXECINSTR, 4);
  object.progbits(".data", bytes_of(0x8), SHF_ALLOC | SHF_WRITE, 4);
  object.nobits(".bss", 0x10, 4);
  object.progbits(".ramfunc", bytes_of(0x4), SHF_ALLOC | SHF_EXECINSTR, 4);
  object.progbits(".mydata", bytes_of(0x4), SHF_ALLOC | SHF_WRITE, 4);
  LinkOptions options;
  // The script has no ENTRY and the object defines no symbols, so the entry is given as a number
  // and needs no lookup. The test compares the complete list of lines, where a warning about the
  // entry would show.
  options.entry = "0x1000";
  options.orphan_handling = skarn_elf_link::OrphanHandling::warn;
  ASSERT_TRUE(run({write("a.o", object)}, script, options)) << testing::PrintToString(lines_);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"warning: a.o:(.ramfunc) is being placed in '.ramfunc'",
                                      "warning: a.o:(.mydata) is being placed in '.mydata'"}));
  EXPECT_EQ(names(), (std::vector<std::string>{".text", ".ramfunc", ".data", ".mydata", ".bss"}));
  EXPECT_EQ(section(".ramfunc").address, 0x1010U);
  EXPECT_EQ(section(".mydata").address, 0x8008U);
  EXPECT_EQ(section(".mydata").load_address, 0x101cU);
  EXPECT_EQ(section(".bss").address, 0x800cU);

  // run takes the options by value, so this copy has gained neither inputs nor a script from the
  // earlier link and can be used again with one field changed.
  options.orphan_handling = skarn_elf_link::OrphanHandling::error;
  EXPECT_FALSE(run({write("a.o", object)}, script, options));
  // Each refusal a value naming the orphan and the output section it would make.
  ASSERT_EQ(diagnostics_.problems.size(), 2U);
  const skarn_elf_link::Problem& first = diagnostics_.problems.front();
  EXPECT_EQ(first.severity, skarn_elf_link::Problem::Severity::error);
  EXPECT_EQ(first.kind, skarn_elf_link::Problem::Kind::orphan_section);
  // Problems keep the path as it was given to the linker, temporary directory included, so only
  // its end can be compared.
  EXPECT_TRUE(first.place.file.ends_with("/a.o"));
  EXPECT_EQ(first.place.section, ".ramfunc");
  EXPECT_EQ(first.what, ".ramfunc");
  // Discarding drops both orphans without an error and leaves just the sections the script names.
  options.orphan_handling = skarn_elf_link::OrphanHandling::discard;
  ASSERT_TRUE(run({write("a.o", object)}, script, options));
  EXPECT_EQ(names(), (std::vector<std::string>{".text", ".data", ".bss"}));
}

TEST_F(ScriptLayout, ErrorsOfTheScriptAreReportedWithTheirPlace) {
  Builder object(true);
  object.progbits(".text", bytes_of(0x10), SHF_ALLOC | SHF_EXECINSTR, 4);
  const std::string path = write("a.o", object);
  // Each script runs on the same object, whose .text is 0x10 bytes long. The numbers in the
  // messages follow from that size: the location counter stands at 0x10 when it is asked to go
  // back to 0x4, and 0xfffffff8 + 0x10 gives 0x100000008. The last case has a low address but a
  // load address of 0xfffffffc, so both kinds of address are checked.
  struct Case {
    const char* script;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"SECTIONS { .text : { *(.text) } > NOWHERE }",
            "error: board.ld:1:12: memory region 'NOWHERE' is not defined"},
           {"SECTIONS { .text : { *(.text) . = 0x4; } }",
            "error: board.ld:1:31: cannot move location counter backwards (from 0x10 to 0x4)"},
           {"SECTIONS { .text : { *(.text) } x = missing; }",
            "error: board.ld:1:37: undefined symbol 'missing' referenced in expression"},
           {"SECTIONS { .text : { *(.text) } ASSERT(SIZEOF(.text) < 8, \"too big\") }",
            "error: board.ld:1:33: too big"},
           {"SECTIONS { .text : { *(.text) } x = ADDR(.nosuch); }",
            "error: board.ld:1:37: undefined section '.nosuch' referenced in expression"},
           // The processor's addresses, and relocations' image base, are 32 bits.
           {"SECTIONS { .text 0xfffffff8 : { *(.text) } }",
            "error: section .text (0xfffffff8 to 0x100000008) ends past the 32-bit address space"},
           {"SECTIONS { .text 0x1000 : AT(0xfffffffc) { *(.text) } }",
            "error: section .text (0xfffffffc to 0x10000000c) ends past the 32-bit address space"},
       }) {
    SCOPED_TRACE(c.script);
    EXPECT_FALSE(run({path}, c.script));
    // One script gives exactly one line, so a mistake must not set off further messages.
    EXPECT_EQ(lines_, (std::vector<std::string>{c.error}));
  }
}

// The BYTE takes offset 0 and the ALIGN(4) pads offsets 1 to 3 with the section's fill 0xa5. The
// object's four bytes follow at 4, the SHORT at 8 and the LONG at 10. Data statements are not
// aligned, so the LONG stands directly after the SHORT, and both are written little-endian.
TEST_F(ScriptLayout, DataStatementsFillAndDiscard) {
  const std::string script = R"(
SECTIONS {
  . = 0x100;
  /DISCARD/ : { *(.comment.keepout) }
  .text : { BYTE(0x11) . = ALIGN(4); *(.text) SHORT(0x2233) LONG(0x44556677) } =0xa5
}
)";
  Builder object(true);
  object.progbits(".text", bytes_of(4, 0xee), SHF_ALLOC | SHF_EXECINSTR, 4);
  // The section is allocated, so without the /DISCARD/ statement it would be an orphan with a
  // place in the image. The list of names below shows that it is gone.
  object.progbits(".comment.keepout", bytes_of(4), SHF_ALLOC, 1);
  ASSERT_TRUE(run({write("a.o", object)}, script)) << testing::PrintToString(lines_);
  EXPECT_EQ(names(), (std::vector<std::string>{".text"}));
  const auto& text = section(".text");
  EXPECT_EQ(text.address, 0x100U);
  const std::vector<std::uint8_t> expected = {0x11, 0xa5, 0xa5, 0xa5, 0xee, 0xee, 0xee,
                                              0xee, 0x33, 0x22, 0x77, 0x66, 0x55, 0x44};
  EXPECT_EQ(std::vector<std::uint8_t>(text.bytes.begin(), text.bytes.end()), expected);
}

} // namespace
