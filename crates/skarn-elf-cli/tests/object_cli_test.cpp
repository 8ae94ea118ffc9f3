// SPDX-License-Identifier: MIT
// skarn-elf image and relocs as a user runs them: exit statuses, exact
// messages, the files written and the files never written.
#include "object_fixture.hpp"
#include "readelf_check.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_objects::fixture;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ObjectCommands : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "skarn-elf-objects-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { static_cast<void>(std::system(("rm -rf '" + dir_ + "'").c_str())); }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
  [[nodiscard]] bool exists(const std::string& name) const {
    struct stat status{};
    return ::stat(path(name).c_str(), &status) == 0;
  }
  [[nodiscard]] std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    test_objects::write_file(path(name), bytes);
  }
  [[nodiscard]] std::string listing() const {
    return test_objects::command_output("ls -A '" + dir_ + "'");
  }

  // Runs the program in the scratch folder with ARGS as the shell splits them.
  [[nodiscard]] Outcome run(const std::string& args) const {
    const std::string command =
        "cd '" + dir_ + "' && '" SKARN_ELF_PROGRAM "' " + args + " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    Outcome result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents("stdout.txt"),
                   contents("stderr.txt")};
    ::unlink(path("stdout.txt").c_str());
    ::unlink(path("stderr.txt").c_str());
    return result;
  }

  std::string dir_;
};

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST_F(ObjectCommands, ImageAndMapOfEveryKindOfObject) {
  for (const bool elf64 : {true, false})
    for (const bool rela : {true, false}) {
      SCOPED_TRACE(std::string(elf64 ? "ELF64 " : "ELF32 ") + (rela ? "RELA" : "REL"));
      const Fixture fixture = make_fixture(elf64, rela);
      write("obj.o", fixture.builder.bytes());
      const Outcome done = run("image --base 0x4c000 --defsym ext=0x4c100 obj.o -o image.bin --map "
                               "image.map");
      ASSERT_EQ(done.status, 0) << done.err;
      EXPECT_EQ(done.err, "");
      EXPECT_EQ(contents("image.bin"), as_text(expected_image(fixture)));
      EXPECT_EQ(contents("image.map"), "Sections\n"
                                       "  Address            Size               Name\n"
                                       "  0x000000000004c000 0x0000000000000020 .text\n"
                                       "  0x000000000004c020 0x0000000000000020 .bss (NOBITS)\n"
                                       "  0x000000000004c040 0x0000000000000018 .data\n"
                                       "\n"
                                       "Symbols\n"
                                       "  Value              Name\n"
                                       "  0x0000000000001234 abs_value\n"
                                       "  0x000000000004c000 start\n"
                                       "  0x000000000004c048 table\n"
                                       "  0x000000000004c100 ext\n");
    }
}

TEST_F(ObjectCommands, RefusalsWriteNothingAndNameEveryFailure) {
  write("obj.o", make_fixture(true, true).builder.bytes());
  const std::string before = contents("obj.o");
  // No --defsym for ext, and a base that type 3 cannot reach from.
  const Outcome refused = run("image --base 0x100000 obj.o -o image.bin --map image.map");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "skarn-elf: obj.o: undefined symbol ext; --defsym ext=VALUE gives it a value\n"
            "skarn-elf: obj.o: .rela.text entry 0 (offset 0x0, type 3, symbol start+0x100): "
            "unrepresentable relocation type 3 value 0x100100; type 3 accepts 0x0 to 0xfffff\n"
            "skarn-elf: obj.o: .rela.text entry 1 (offset 0x4, type 7, symbol table): "
            "unrepresentable relocation type 7 value 0x40012; type 7 accepts 0x0 to 0xffffc in "
            "steps of 4\n");
  EXPECT_FALSE(exists("image.bin"));
  EXPECT_FALSE(exists("image.map"));

  // An image already there stays as it was.
  write("old.bin", {1, 2, 3});
  EXPECT_EQ(run("image --base 0x100000 obj.o -o old.bin").status, 1);
  EXPECT_EQ(contents("old.bin"), "\x01\x02\x03");
  EXPECT_EQ(contents("obj.o"), before);
  EXPECT_EQ(listing(), "obj.o\nold.bin\n"); // no temporary file left behind

  const Outcome itself = run("image --machine any --defsym ext=1 obj.o -o ./obj.o");
  EXPECT_EQ(itself.status, 1);
  EXPECT_EQ(itself.err, "skarn-elf: ./obj.o: is OBJECT itself, which image never writes\n");
  EXPECT_EQ(contents("obj.o"), before);

  write("x86.o", test_objects::Builder(true, 62).bytes());
  const Outcome other = run("relocs x86.o");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "skarn-elf: x86.o: the object is for machine 62 (0x3e), not 33349 (0x8245); "
                       "--machine 62 or --machine any takes it\n");
  EXPECT_EQ(run("relocs --machine 62 x86.o").status, 0);
}

TEST_F(ObjectCommands, EveryBrokenObjectIsRefusedWithItsMessageAndNothingWritten) {
  for (const Breakage& breakage : breakages()) {
    SCOPED_TRACE(breakage.name);
    auto file = small_object();
    breakage.apply(file);
    write("obj.o", file);
    const std::string machine =
        breakage.machine ? "--machine " + std::to_string(*breakage.machine) : "--machine any";
    const Outcome refused = run("image " + machine + " obj.o -o image.bin --map image.map");
    EXPECT_EQ(refused.status, 1);
    const auto& [where, message] = breakage.problem;
    std::string line = "skarn-elf: obj.o: ";
    if (!where.empty())
      line.append(where).append(": ");
    line.append(message).push_back('\n');
    EXPECT_EQ(refused.err, line);
    EXPECT_EQ(listing(), "obj.o\n");
    EXPECT_EQ(run("relocs " + machine + " obj.o").status, 1);
  }
}

TEST_F(ObjectCommands, UsageErrorsAreStatusTwo) {
  write("obj.o", make_fixture(true, true).builder.bytes());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image obj.o", "skarn-elf: --output is required; see 'skarn-elf image --help'\n"},
      {"image --section-address .text obj.o -o x",
       "skarn-elf: --section-address '.text' is not NAME=VALUE; see 'skarn-elf image --help'\n"},
      {"image --defsym ext=0x obj.o -o x",
       "skarn-elf: --defsym ext '0x' is not a number in decimal or 0x hex; see 'skarn-elf image "
       "--help'\n"},
      {"relocs --defsym a=1 --defsym a=2 obj.o",
       "skarn-elf: --defsym a is given twice; see 'skarn-elf relocs --help'\n"},
      {"relocs --machine 0x10000 obj.o",
       "skarn-elf: --machine '0x10000' is not a number in decimal or 0x hex up to 0xffff; see "
       "'skarn-elf relocs --help'\n"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome done = run(args);
    EXPECT_EQ(done.status, 2) << args;
    EXPECT_EQ(done.err, message) << args;
  }
  EXPECT_FALSE(exists("x"));
}

TEST_F(ObjectCommands, RelocsListsEveryEntryAsTextAndAsJson) {
  write("obj.o", make_fixture(false, false).builder.bytes());
  const Outcome table = run("relocs --base 0x4c000 --defsym ext=0x4c100 obj.o");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Relocation section '.rel.text' at offset "), std::string::npos);
  EXPECT_NE(table.out.find("applies to '.text' at 0x4c000, 11 entries:\n"), std::string::npos);
  EXPECT_NE(table.out.find("applies to '.debug_info' (not allocated: image leaves it alone), 1 "
                           "entry:\n"),
            std::string::npos);
  // Offset, address, type, symbol+addend, S, S+A, what the field holds, verdict.
  EXPECT_NE(table.out.find("  0xc        0x4c00c            9    .data+0x10                   "
                           "0x4c040            0x4c050            0x10               ok\n"),
            std::string::npos)
      << table.out;

  const Outcome json = run("relocs --json --base 0x100000 --defsym ext=0x4c100 obj.o");
  EXPECT_EQ(json.status, 1); // type 3 cannot reach from this base
  const auto document = nlohmann::json::parse(json.out);
  const auto& sections = document.at("relocation_sections");
  ASSERT_EQ(sections.size(), 3U);
  EXPECT_EQ(sections[0].at("name"), ".rel.text");
  EXPECT_EQ(sections[0].at("address"), "0x100000");
  EXPECT_EQ(sections[2].at("applied_by_image"), false);
  const auto& first = sections[0].at("entries").at(0);
  EXPECT_EQ(first.at("type"), 3);
  EXPECT_EQ(first.at("symbol"), "start");
  EXPECT_EQ(first.at("holds"), "0x100");
  EXPECT_EQ(first.at("value"), "0x100100");
  EXPECT_EQ(first.at("ok"), false);
  EXPECT_EQ(first.at("refusal"),
            "unrepresentable relocation type 3 value 0x100100; type 3 accepts 0x0 to 0xfffff");
  EXPECT_EQ(sections[1].at("entries").at(1).at("value"), "0x4c100");
}

} // namespace
