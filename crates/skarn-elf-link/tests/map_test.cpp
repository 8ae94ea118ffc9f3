// SPDX-License-Identifier: MIT
// The link map against lld's -Map columns, taken from ld.lld's own map of
// the same layout, and the escaping of names made of input bytes.
#include "output.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using skarn_elf_link::Executable;
using skarn_elf_link::LinkMap;
using skarn_elf_link::MapInput;
using skarn_elf_link::OutputSection;

// .text at 0x1000; .data run at 0x20000000 and loaded after .text, at 0x1010.
Executable code_and_rom_data(bool elf64) {
  Executable executable;
  executable.elf64 = elf64;
  executable.sections.push_back(
      {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000, 0x1000, 3, 1, {}});
  executable.sections.push_back(
      {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x20000000, 0x1010, 0xc, 8, {}});
  return executable;
}

LinkMap code_and_rom_data_map(const std::string& object) {
  return {{
      {0, {{object + ":(.text)", 0x1000, 0x1000, 3, 1, {{"_start", 0x1000}, {"helper", 0x1002}}}}},
      {1,
       {{object + ":(.data)",
         0x20000000,
         0x1010,
         0xc,
         8,
         {{"table", 0x20000000}, {"limit", 0x20000008}}}}},
  }};
}

struct Expected {
  bool elf64;
  const char* object;
  const char* text;
};

// ld.lld's -Map for the same layout (the assignment and its own tables left out).
const std::vector<Expected> lld_maps = {
    {true, "c.o",
     "             VMA              LMA     Size Align Out     In      Symbol\n"
     "            1000             1000        3     1 .text\n"
     "            1000             1000        3     1         c.o:(.text)\n"
     "            1000             1000        0     1                 _start\n"
     "            1002             1002        0     1                 helper\n"
     "        20000000             1010        c     8 .data\n"
     "        20000000             1010        c     8         c.o:(.data)\n"
     "        20000000             1010        0     1                 table\n"
     "        20000008             1018        0     1                 limit\n"},
    {false, "c32.o",
     "     VMA      LMA     Size Align Out     In      Symbol\n"
     "    1000     1000        3     1 .text\n"
     "    1000     1000        3     1         c32.o:(.text)\n"
     "    1000     1000        0     1                 _start\n"
     "    1002     1002        0     1                 helper\n"
     "20000000     1010        c     8 .data\n"
     "20000000     1010        c     8         c32.o:(.data)\n"
     "20000000     1010        0     1                 table\n"
     "20000008     1018        0     1                 limit\n"},
};

TEST(MapText, MatchesLldColumnForColumn) {
  for (const Expected& expected : lld_maps) {
    SCOPED_TRACE(expected.elf64 ? "ELF64" : "ELF32");
    EXPECT_EQ(skarn_elf_link::map_text(code_and_rom_data(expected.elf64),
                                       code_and_rom_data_map(expected.object)),
              expected.text);
  }
}

// A symbol is loaded as far from its input section's LMA as it lies from the
// section's VMA, whatever the output section's own LMA; values wider than the
// column push it right, as lld's do; an index past the sections is left out.
TEST(MapText, PlacesEachRowByItsOwnInput) {
  Executable executable = code_and_rom_data(true);
  executable.sections.push_back({".far",
                                 SHT_NOBITS,
                                 SHF_ALLOC | SHF_WRITE,
                                 0xffff'8000'0000'0000,
                                 0xffff'8000'0000'0000,
                                 0x100000,
                                 4096,
                                 {}});
  const LinkMap map{{
      {1,
       {{"a.o:(.data)", 0x20000000, 0x1010, 4, 4, {}},
        {"libc.a(x.o):(.data.x)", 0x20000004, 0x2000, 8, 8, {{"x", 0x20000006}}}}},
      {7, {{"lost.o:(.lost)", 0, 0, 1, 1, {{"lost", 0}}}}},
      {2,
       {{"<internal>:(COMMON)", 0xffff'8000'0000'0000, 0xffff'8000'0000'0000, 0x100000, 4096, {}}}},
  }};
  EXPECT_EQ(skarn_elf_link::map_text(executable, map),
            "             VMA              LMA     Size Align Out     In      Symbol\n"
            "        20000000             1010        c     8 .data\n"
            "        20000000             1010        4     4         a.o:(.data)\n"
            "        20000004             2000        8     8         libc.a(x.o):(.data.x)\n"
            "        20000006             2002        0     1                 x\n"
            "ffff800000000000 ffff800000000000   100000  4096 .far\n"
            "ffff800000000000 ffff800000000000   100000  4096         <internal>:(COMMON)\n");

  const Executable elf32 = code_and_rom_data(false);
  const LinkMap wide{{{0, {{"a.o:(.text)", 0x1000, 0x1000, 0x123456789, 65536, {}}}}}};
  EXPECT_EQ(skarn_elf_link::map_text(elf32, wide),
            "     VMA      LMA     Size Align Out     In      Symbol\n"
            "    1000     1000        3     1 .text\n"
            "    1000     1000 123456789 65536         a.o:(.text)\n");
}

TEST(MapText, EscapesNamesMadeOfInputBytes) {
  Executable executable = code_and_rom_data(false);
  executable.sections[0].name = ".text\nforged";
  const LinkMap map{{{0,
                      {{"dir\tname/a.o:(.text\x1b[2J)",
                        0x1000,
                        0x1000,
                        3,
                        1,
                        {{"caf\xc3\xa9\r", 0x1000}, {"bad\xff\\x", 0x1001}}}}}}};
  EXPECT_EQ(skarn_elf_link::map_text(executable, map),
            "     VMA      LMA     Size Align Out     In      Symbol\n"
            "    1000     1000        3     1 .text\\nforged\n"
            "    1000     1000        3     1         dir\\tname/a.o:(.text\\x1b[2J)\n"
            "    1000     1000        0     1                 caf\xc3\xa9\\r\n"
            "    1001     1001        0     1                 bad\\xff\\x\n");
}

TEST(Printable, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain_name.o", "plain_name.o"},
      {"back\\slash", "back\\slash"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85", R"(\xc2\x85)"},                      // C1 NEL, well-formed but a control
      {"\xc2\xa0\xe2\x82\xac", "\xc2\xa0\xe2\x82\xac"}, // NBSP and the euro sign
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // outside the BMP
      {"\xc0\xaf", R"(\xc0\xaf)"},                      // overlong
      {"\xe0\x80\xaf", R"(\xe0\x80\xaf)"},              // overlong, three bytes
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},              // a surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},      // past U+10FFFF
      {"cut\xe2\x82", R"(cut\xe2\x82)"},                // cut short at the end
      {"\xe2\x82x", R"(\xe2\x82x)"},                    // cut short by an ASCII byte
      {"\x80lone", R"(\x80lone)"},                      // a continuation alone
  };
  for (const Case& c : cases)
    EXPECT_EQ(skarn_elf_link::printable(c.text), c.shown) << c.shown;
}

} // namespace
