// SPDX-License-Identifier: MIT
// skarn-elf link as a user runs it, on objects from the tests' builder and an
// archive made by binutils' ar: the executable as readelf reads it, the flat
// binary as objcopy cuts it from the executable, the same bytes on any number
// of threads, and nothing written when the link fails.
#include "object_builder.hpp"

#include <algorithm>
#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using test_objects::Builder;

// Builds four small objects in a scratch folder, runs shell command lines on them and checks exit
// status, captured output and the files produced. Each test calls write_inputs first, archives
// used.o and unused.o if it needs lib.a, and then links through shell, which returns its result as
// an Outcome. The fixture's dir_ ties this together: the builder writes there, commands run there,
// and TearDown deletes it. Addresses in the expectations follow from the section sizes and
// alignments chosen in write_inputs, so a change there moves them.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::vector<std::uint8_t> zeros(std::size_t count) {
  return std::vector<std::uint8_t>(count, 0);
}

class LinkProgram : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs this writable string. dir_ is set only
    // after it succeeds.
    std::string pattern = testing::TempDir() + "skarn-elf-link-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { static_cast<void>(std::system(("rm -rf '" + dir_ + "'").c_str())); }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
  [[nodiscard]] bool exists(const std::string& name) const {
    struct stat status{};
    return ::stat(path(name).c_str(), &status) == 0;
  }
  // A file that cannot be opened reads as an empty string, so absence has to be tested with
  // exists.
  [[nodiscard]] std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs COMMAND in the scratch folder; "skarn-elf" there is the program.
  [[nodiscard]] Outcome shell(const std::string& command) const {
    // The redirections bind to the last command of a && chain only. Output of earlier commands
    // goes to the test's own streams, and err then describes the last step alone.
    const std::string line = "cd '" + dir_ +
                             "' && skarn_elf() { '" SKARN_ELF_PROGRAM "' \"$@\"; } && " + command +
                             " >stdout.txt 2>stderr.txt";
    const int raw = std::system(line.c_str());
    // system returns a wait status that has to be decoded; -1 marks a shell that did not exit
    // normally. Both captures are read here, before they are unlinked, and their removal keeps
    // them out of directory listings.
    Outcome result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents("stdout.txt"),
                   contents("stderr.txt")};
    ::unlink(path("stdout.txt").c_str());
    ::unlink(path("stderr.txt").c_str());
    return result;
  }

  // start.o calls into lib.a's used.o, which refers to data.o's table;
  // unused.o in the archive is linked by nothing.
  void write_inputs(bool elf64) const {
    Builder start(elf64);
    const auto text = start.progbits(".text", zeros(8), SHF_ALLOC | SHF_EXECINSTR, 4);
    start.nobits(".bss", 0x10, 8);
    start.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0, 0, 8});
    const auto used = start.symbol({"used", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    // Two words refer to the same symbol, the second with addend 4, so the linked words must
    // differ by exactly 4.
    start.relocations(".rela.text", true, text, {{0, 4, used, 0}, {4, 4, used, 4}});
    test_objects::write_file(path("start.o"), start.bytes());

    Builder data(elf64);
    // Alignment 8 leaves a gap after the code: .text ends at 0x100c when linked at 0x1000, so the
    // table starts at 0x1010.
    const auto rodata = data.progbits(".rodata", {1, 2, 3, 4, 5, 6, 7, 8}, SHF_ALLOC, 8);
    const auto writable = data.progbits(".data", {9, 9, 9, 9}, SHF_ALLOC | SHF_WRITE, 4);
    data.symbol({"table", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(rodata), 0, 0, 8});
    data.symbol({"counter", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(writable), 0});
    test_objects::write_file(path("data.o"), data.bytes());

    Builder used_member(elf64);
    // The link places this section in the output's .text after start.o's 8 bytes, which puts used
    // at 0x1008.
    const auto code = used_member.progbits(".text.used", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    used_member.symbol({"used", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(code), 0});
    const auto table = used_member.symbol({"table", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    used_member.relocations(".rela.text.used", true, code, {{0, 4, table, 0}});
    test_objects::write_file(path("used.o"), used_member.bytes());

    Builder unused(elf64);
    const auto other = unused.progbits(".text.unused", zeros(4), SHF_ALLOC | SHF_EXECINSTR, 4);
    unused.symbol({"unused", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(other), 0});
    test_objects::write_file(path("unused.o"), unused.bytes());
  }

  std::string dir_;
};

TEST_F(LinkProgram, WritesAnExecutableThatBinutilsReadsAndCutsToTheBinary) {
  for (const bool elf64 : {true, false}) {
    SCOPED_TRACE(elf64 ? "ELF64" : "ELF32");
    write_inputs(elf64);
    // The second round rewrites the objects as ELF32 in the same folder. Removing lib.a first
    // makes ar start a new archive instead of updating the ELF64 one.
    ASSERT_EQ(shell("rm -f lib.a && ar rcs lib.a used.o unused.o").status, 0);
    // data.o comes after lib.a, so the reference to table from used.o is met by an object named
    // later than the archive.
    const Outcome linked = shell("skarn_elf link --base 0x1000 start.o lib.a data.o -o a.out "
                                 "-Map a.map");
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(linked.err, "");
    // .text: start.o's 8 bytes, used.o's 4; .rodata at 0x1010, .data at
    // 0x1018, .bss at 0x1020.
    const Outcome header = shell("readelf -h -l -S -s -W a.out");
    ASSERT_EQ(header.status, 0);
    EXPECT_EQ(header.err, "");
    // These strings copy readelf's column spacing, and section addresses have 16 digits for ELF64
    // but 8 for ELF32. The entry point equals the base because start.o comes first and _start has
    // value 0.
    for (const std::string& expected :
         {std::string("EXEC (Executable file)"),
          std::string("Entry point address:               0x1000"),
          std::string(".text             PROGBITS        ") +
              (elf64 ? "0000000000001000" : "00001000"),
          std::string(".bss              NOBITS          ") +
              (elf64 ? "0000000000001020" : "00001020"),
          std::string(" used"), std::string(" table"), std::string(" _start")})
      EXPECT_NE(header.out.find(expected), std::string::npos) << expected << "\n" << header.out;
    EXPECT_EQ(header.out.find("unused"), std::string::npos);
    const Outcome all = shell("readelf -a -W a.out");
    EXPECT_EQ(all.err, "");
    // The missing first letter lets one search match both "Warning" and "warning".
    EXPECT_EQ(all.out.find("arning"), std::string::npos) << all.out;
    EXPECT_NE(contents("a.map").find("lib.a(used.o):(.text.used)"), std::string::npos)
        << contents("a.map");

    // The same inputs are linked straight to a flat file, and a.out is cut by objcopy with its
    // input format named outright, giving two routes to compare.
    const Outcome flat =
        shell("skarn_elf link --base 0x1000 --oformat binary start.o lib.a data.o -o a.bin && "
              "objcopy -I " +
              std::string(elf64 ? "elf64-little" : "elf32-little") + " -O binary a.out cut.bin");
    ASSERT_EQ(flat.status, 0) << flat.err;
    const std::string binary = contents("a.bin");
    EXPECT_EQ(binary, contents("cut.bin"));
    // .text through .data: 0x1c bytes; _start's words hold used and used+4.
    ASSERT_EQ(binary.size(), 0x1cU);
    // used is at 0x1008 and used+4 at 0x100c, stored little-endian. The explicit length keeps the
    // zero bytes that would otherwise end the literal.
    EXPECT_EQ(binary.substr(0, 8), std::string("\x08\x10\x00\x00\x0c\x10\x00\x00", 8));
    EXPECT_EQ(binary.substr(8, 4), std::string("\x10\x10\x00\x00", 4));
    EXPECT_EQ(binary.substr(0x10, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  }
}

TEST_F(LinkProgram, GivesTheSameFileOnOneThreadAndOnEightAndStripsOnRequest) {
  write_inputs(true);
  ASSERT_EQ(shell("ar rcs lib.a used.o unused.o").status, 0);
  // cmp is part of the chain, so differing files give a nonzero status and the stripped link does
  // not run.
  const Outcome linked = shell("skarn_elf link --threads 1 start.o lib.a data.o -o one && "
                               "skarn_elf link --threads 8 start.o lib.a data.o -o eight && "
                               "cmp one eight && skarn_elf link -s start.o lib.a data.o -o s");
  ASSERT_EQ(linked.status, 0) << linked.err;
  const Outcome stripped = shell("readelf -S -W s");
  EXPECT_EQ(stripped.out.find(".symtab"), std::string::npos) << stripped.out;
  EXPECT_EQ(stripped.out.find(".strtab"), std::string::npos) << stripped.out;
}

TEST_F(LinkProgram, AFailedLinkExitsOneAndLeavesNoFileBehind) {
  write_inputs(true);
  // Without lib.a, `used` is undefined twice over in start.o.
  const Outcome failed = shell("skarn_elf link start.o data.o -o a.out --map a.map");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "skarn-elf: error: undefined symbol: used\n"
                        ">>> referenced by start.o:(.text+0x0)\n"
                        ">>> referenced by start.o:(.text+0x4)\n");
  EXPECT_FALSE(exists("a.out"));
  EXPECT_FALSE(exists("a.map"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    left.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no specified order.
  std::ranges::sort(left);
  // Only the four inputs remain, so a leftover temporary file would fail this too.
  EXPECT_EQ(left, (std::vector<std::string>{"data.o", "start.o", "unused.o", "used.o"}));
}

} // namespace
