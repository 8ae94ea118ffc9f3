// SPDX-License-Identifier: MIT
// skarn-elf image and relocs as a user runs them: exit statuses, exact
// messages, the files written and the files never written.
#include "object_fixture.hpp"
#include "readelf_check.hpp"

#include <algorithm>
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

// Runs the image and relocs commands on objects written into a scratch folder and compares exit
// status, both output streams and the resulting files with exact expectations. A test writes its
// object, calls run with an argument string, and inspects the Outcome together with contents,
// exists or listing. Status 0 means done, 1 an object or output that was refused, and 2 a command
// line that was wrong. Objects come from the shared fixture helpers or straight from the builder,
// and the folder in dir_ lives for one test.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ObjectCommands : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X's with a unique suffix in this string, which then becomes dir_.
    std::string pattern = testing::TempDir() + "skarn-elf-objects-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The quotes keep a temporary path with spaces in one piece, and the dropped status means a
  // failed cleanup does not fail the test.
  void TearDown() override { static_cast<void>(std::system(("rm -rf '" + dir_ + "'").c_str())); }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
  [[nodiscard]] bool exists(const std::string& name) const {
    struct stat status{};
    return ::stat(path(name).c_str(), &status) == 0;
  }
  // A missing file gives an empty string here as well, so tests that expect absence use exists or
  // listing.
  [[nodiscard]] std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    test_objects::write_file(path(name), bytes);
  }
  // -A includes names that start with a dot, so a hidden temporary file left by the program shows
  // up in the comparison.
  [[nodiscard]] std::string listing() const {
    return test_objects::command_output("ls -A '" + dir_ + "'");
  }

  // Runs the program in the scratch folder with ARGS as the shell splits them.
  [[nodiscard]] Outcome run(const std::string& args) const {
    // ARGS goes in unquoted, so the shell's own quoting works inside it; '' passes an empty
    // argument, which the usage cases rely on.
    const std::string command =
        "cd '" + dir_ + "' && '" SKARN_ELF_PROGRAM "' " + args + " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    // The status comes from decoding system's wait status, with -1 when the shell did not exit
    // normally. The captures are read before the unlinks below, which keep them out of listing.
    Outcome result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents("stdout.txt"),
                   contents("stderr.txt")};
    ::unlink(path("stdout.txt").c_str());
    ::unlink(path("stderr.txt").c_str());
    return result;
  }

  std::string dir_;
};

// Turns bytes into a string so that they can be compared with what contents returns.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST_F(ObjectCommands, ImageAndMapOfEveryKindOfObject) {
  // Each round overwrites obj.o and the outputs of the round before, so the later rounds also
  // replace an existing image and map.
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
      // Sections follow one another from the base: .text fills 0x20 bytes, .bss takes 0x4c020 to
      // 0x4c03f although it lies between two sections with contents, and .data starts at 0x4c040.
      // Symbols are listed by rising value, so the absolute one comes first and ext, whose value
      // is from --defsym, last. The same text is expected for all four kinds of object.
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
  // One run reports three failures instead of stopping at the first. start is at the base, so
  // start+0x100 is 0x100100, just above 0xfffff. table is at 0x100048, and the value in its
  // message is that address divided by 4, 0x40012.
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
  // The same refusal with an output that already exists: its three bytes must survive.
  EXPECT_EQ(run("image --base 0x100000 obj.o -o old.bin").status, 1);
  EXPECT_EQ(contents("old.bin"), "\x01\x02\x03");
  EXPECT_EQ(contents("obj.o"), before);
  EXPECT_EQ(listing(), "obj.o\nold.bin\n"); // no temporary file left behind

  // The output is spelled differently from the input but is the same file, so comparing the two
  // strings would not catch it. ext gets a value here so that the undefined symbol is not what
  // stops the run.
  const Outcome itself = run("image --machine any --defsym ext=1 obj.o -o ./obj.o");
  EXPECT_EQ(itself.status, 1);
  EXPECT_EQ(itself.err, "skarn-elf: ./obj.o: is OBJECT itself, which image never writes\n");
  EXPECT_EQ(contents("obj.o"), before);

  // An object with no sections or symbols of its own is enough, because the machine number alone
  // causes the refusal. Naming that number makes relocs accept the very same file.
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
    // Each breakage gets a fresh copy, so the damage from one case does not carry over to the
    // next.
    auto file = small_object();
    breakage.apply(file);
    write("obj.o", file);
    // Unless the case names a machine, any is accepted, which keeps the machine check from
    // refusing the object before the breakage is reached.
    const std::string machine =
        breakage.machine ? "--machine " + std::to_string(*breakage.machine) : "--machine any";
    const Outcome refused = run("image " + machine + " obj.o -o image.bin --map image.map");
    EXPECT_EQ(refused.status, 1);
    // The problem has two parts, a place within the object and a message. An empty place leaves
    // out its prefix, so the line reads "skarn-elf: obj.o: message".
    const auto& [where, message] = breakage.problem;
    std::string line = "skarn-elf: obj.o: ";
    if (!where.empty())
      line.append(where).append(": ");
    line.append(message).push_back('\n');
    // The whole of stderr is compared, so one breakage must produce exactly one line.
    EXPECT_EQ(refused.err, line);
    EXPECT_EQ(listing(), "obj.o\n");
    // relocs has to refuse the same object; only its status is checked.
    EXPECT_EQ(run("relocs " + machine + " obj.o").status, 1);
  }
}

// Every way a command line can be wrong, over every command, in the
// program's own words: none of CLI11's phrases reaches the user.
TEST_F(ObjectCommands, EveryUsageErrorIsSaidInTheProgramsWordsWithStatusTwo) {
  write("obj.o", make_fixture(true, true).builder.bytes());
  // The link's target does not exist. The last case names both, so the clash has to be found
  // before either file has been made.
  ASSERT_EQ(::symlink("out.bin", path("link.bin").c_str()), 0);
  // Each pair holds the arguments and the message without the "skarn-elf: " prefix and line break
  // added in the loop. The numeric cases sit at the limits: 0x10000 is one above the highest
  // machine number and 0x100000000 one above the highest base. The base of 23 nines no longer fits
  // in 64 bits but still counts as out of range, not as malformed. The -1 after --error-limit is
  // read as its value, not as another option.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The command itself.
      {"",
       "a command is needed: apply, read, types, image, relocs or link; see 'skarn-elf --help'"},
      {"nosuch", "'nosuch' is not a skarn-elf command; see 'skarn-elf --help'"},
      {"nosuch --help", "'nosuch' is not a skarn-elf command; see 'skarn-elf --help'"},
      {"--nosuch", "unknown option '--nosuch'; see 'skarn-elf --help'"},
      {"--nosuch relocs obj.o", "unknown option '--nosuch'; see 'skarn-elf --help'"},
      // Arguments missing or left over.
      {"image obj.o", "image needs -o IMAGE; see 'skarn-elf image --help'"},
      {"image -o x", "image needs OBJECT; see 'skarn-elf image --help'"},
      {"relocs", "relocs needs OBJECT; see 'skarn-elf relocs --help'"},
      {"apply", "apply needs FILE; see 'skarn-elf apply --help'"},
      {"relocs obj.o extra", "unexpected argument 'extra'; see 'skarn-elf relocs --help'"},
      {"types 1 2", "unexpected argument '1'; see 'skarn-elf types --help'"},
      {"read obj.o 0 1 2 3", "unexpected argument '2'; see 'skarn-elf read --help'"},
      {"relocs --nosuch obj.o", "unknown option '--nosuch'; see 'skarn-elf relocs --help'"},
      {"image -x obj.o -o x", "unknown option '-x'; see 'skarn-elf image --help'"},
      // Option values: missing at the end, given twice, given to a flag, empty.
      {"image obj.o -o", "-o needs IMAGE; see 'skarn-elf image --help'"},
      {"image obj.o -o x --map", "--map needs FILE; see 'skarn-elf image --help'"},
      {"relocs obj.o --defsym", "--defsym needs NAME=VALUE; see 'skarn-elf relocs --help'"},
      {"relocs obj.o --error-limit=", "--error-limit needs N; see 'skarn-elf relocs --help'"},
      {"types --base", "--base needs ADDR; see 'skarn-elf types --help'"},
      {"image -o x -o y obj.o", "-o is given twice; see 'skarn-elf image --help'"},
      {"relocs --base 1 --base 2 obj.o", "--base is given twice; see 'skarn-elf relocs --help'"},
      {"relocs --json=no obj.o", "--json takes no value; see 'skarn-elf relocs --help'"},
      {"image --map '' -o x obj.o", "empty value for --map; see 'skarn-elf image --help'"},
      // Values the program reads.
      {"image --section-address .text obj.o -o x",
       "--section-address '.text' is not NAME=VALUE; see 'skarn-elf image --help'"},
      {"image --defsym ext=0x obj.o -o x",
       "--defsym ext '0x' is not a number in decimal or 0x hex; see 'skarn-elf image --help'"},
      {"relocs --defsym a=1 --defsym a=2 obj.o",
       "--defsym a is given twice; see 'skarn-elf relocs --help'"},
      {"relocs --machine 0x10000 obj.o",
       "--machine '0x10000' is out of range: the highest accepted is 0xffff; see 'skarn-elf "
       "relocs --help'"},
      {"image --base 0x100000000 obj.o -o x",
       "--base '0x100000000' is out of range: the highest accepted is 0xffffffff; see 'skarn-elf "
       "image --help'"},
      {"relocs --base 99999999999999999999999 obj.o",
       "--base '99999999999999999999999' is out of range: the highest accepted is 0xffffffff; see "
       "'skarn-elf relocs --help'"},
      {"relocs --error-limit -1 obj.o",
       "--error-limit '-1' is not a number in decimal or 0x hex; see 'skarn-elf relocs --help'"},
      // Two outputs in one file, however spelled, made or not.
      {"image obj.o -o x --map x", "-o x and --map x name one file; see 'skarn-elf image --help'"},
      {"image obj.o -o x --map ./x",
       "-o x and --map ./x name one file; see 'skarn-elf image --help'"},
      {"image obj.o -o out.bin --map link.bin",
       "-o out.bin and --map link.bin name one file; see 'skarn-elf image --help'"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome done = run(args);
    // Status 2 sets a wrong command line apart from the 1 given for an object that is refused.
    EXPECT_EQ(done.status, 2) << args;
    EXPECT_EQ(done.err, "skarn-elf: " + message + "\n") << args;
    EXPECT_EQ(done.out, "") << args;
  }
  // ls lists the link itself even though it points nowhere. Neither out.bin nor x may have
  // appeared after any of the cases.
  EXPECT_EQ(listing(), "link.bin\nobj.o\n");
}

// With a map, both files or neither: a map that cannot be written leaves the
// image unmade (or as it was), and nothing beside it.
TEST_F(ObjectCommands, AnImageAndItsMapAreWrittenBothOrNeither) {
  write("obj.o", make_fixture(true, true).builder.bytes());
  // A folder where the map should go makes the map fail at the point of replacing its target.
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  const std::string args = "image --base 0x4c000 --defsym ext=0x4c100 obj.o";
  const Outcome into_folder = run(args + " -o image.bin --map dir");
  EXPECT_EQ(into_folder.status, 1);
  EXPECT_EQ(into_folder.err, "skarn-elf: dir: cannot replace: Is a directory\n");
  // image.bin is absent although nothing was wrong with the image itself: the map's failure has to
  // hold it back.
  EXPECT_EQ(listing(), "dir\nobj.o\n");

  write("old.bin", {1, 2, 3});
  // The folder none does not exist, so here the map fails earlier, when its temporary file is
  // created. old.bin must keep its three bytes.
  const Outcome nowhere = run(args + " -o old.bin --map none/image.map");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(
      nowhere.err,
      "skarn-elf: none/image.map: cannot create a temporary file: No such file or directory\n");
  EXPECT_EQ(contents("old.bin"), "\x01\x02\x03");
  EXPECT_EQ(listing(), "dir\nobj.o\nold.bin\n");

  // The successful counterpart: the old image is replaced as a whole, and the map lands in a
  // different folder from the image.
  const Outcome both = run(args + " -o old.bin --map dir/image.map");
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(contents("old.bin"), as_text(expected_image(make_fixture(true, true))));
  EXPECT_TRUE(exists("dir/image.map"));
}

// An object of names no table can hold as they are: a line break and an
// escape sequence, a right-to-left override, bytes that are not UTF-8, and
// offsets and addends at the ends of their range.
test_objects::Builder hostile_names_object() {
  test_objects::Builder b(true);
  // A name with a line break and the start of a terminal control sequence, both of which would
  // spoil a table if printed raw.
  const auto text = b.progbits(".te\nxt\x1b[2J", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.progbits(".bad\xff", std::vector<std::uint8_t>(4), SHF_ALLOC, 4);
  // The three bytes e2 80 ae are U+202E in UTF-8, the right-to-left override, so this name is
  // valid text that would display misleadingly.
  b.symbol({"exe.\xe2\x80\xaetxt", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  // 0xc3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The next symbol differs only
  // in its second byte.
  b.symbol({"\xc3\x28", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 4});
  b.symbol({"\xc3\x29", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 4});
  // The symbol numbers 1 to 3 follow the order in which the symbols were added. Entry 0 can be
  // applied and has a negative addend, entry 1 has an offset far outside the 8-byte section, and
  // entry 2 has the largest type a 32-bit field can hold. ELF64 is needed for that type, since
  // ELF32 leaves only 8 bits for it.
  b.relocations(".rela.te\nxt", true, text,
                {{0, 4, 1, -8}, {0xffffffffffffff00, 4, 2, 0}, {4, 4294967295U, 3, 0}});
  return b;
}

TEST_F(ObjectCommands, TheMapEscapesNamesAsMessagesDo) {
  // This object has no relocations, because a refused entry, as in hostile_names_object, would
  // leave no map to look at.
  test_objects::Builder b(true);
  const auto text = b.progbits(".te\nxt\x1b[2J", std::vector<std::uint8_t>(8), SHF_ALLOC, 4);
  b.symbol({"exe.\xe2\x80\xaetxt", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  b.symbol({"\xc3\x28", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 4});
  write("names.o", b.bytes());
  const Outcome mapped = run("image --base 0x1000 names.o -o image.bin --map image.map");
  ASSERT_EQ(mapped.status, 0) << mapped.err;
  EXPECT_EQ(contents("image.map"), "Sections\n"
                                   "  Address            Size               Name\n"
                                   "  0x0000000000001000 0x0000000000000008 .te\\nxt\\x1b[2J\n"
                                   "\n"
                                   "Symbols\n"
                                   "  Value              Name\n"
                                   "  0x0000000000001000 exe.\\u{202e}txt\n"
                                   "  0x0000000000001004 \\xc3(\n");
}

// Every column holds the longest value it can take, an address past 2^64 is
// "-", and the refusal of an entry has its own line.
TEST_F(ObjectCommands, TheRelocsTableLinesUpAndEscapesWhateverTheValues) {
  write("obj.o", hostile_names_object().bytes());
  const Outcome table = run("relocs --base 0x1000 obj.o");
  EXPECT_EQ(table.status, 1);
  // The section lies at 0x50 because the 0x40-byte ELF header is followed by 8 bytes of code and 4
  // of the next section, then padding to a multiple of 8. Entry 0 computes 0x1000-8 = 0xff8.
  // Adding entry 1's offset to 0x1000 passes 2^64, so its address is "-". The table is printed in
  // full on stdout even though two refused entries make the status 1.
  EXPECT_EQ(table.out,
            "\n"
            "Relocation section '.rela.te\\nxt' at offset 0x50 applies to '.te\\nxt\\x1b[2J' at "
            "0x1000, 3 entries:\n"
            "  Offset             Address            Type       S                  S+A           "
            "     Holds              Status  Symbol+Addend\n"
            "  0x0                0x1000             4          0x1000             0xff8         "
            "     0x0                ok      exe.\\u{202e}txt-0x8\n"
            "  0xffffffffffffff00 -                  4          0x1004             0x1004        "
            "     -                  refused \\xc3(\n"
            "      relocation outside section; the 4-byte field at 0xffffffffffffff00 does not "
            "fit in the 0x8 bytes of .te\\nxt\\x1b[2J\n"
            "  0x4                0x1004             4294967295 0x1004             0x1004        "
            "     -                  refused \\xc3)\n"
            "      unknown Vortan relocation 4294967295; 'skarn-elf types' lists the known codes\n")
      << table.out;
}

// Names that are not UTF-8 keep their bytes beside the string, so that two
// of them never print the same; the addend is signed, as in the table.
TEST_F(ObjectCommands, TheRelocsJsonKeepsEveryNamesBytesAndSignsTheAddend) {
  write("obj.o", hostile_names_object().bytes());
  const Outcome json = run("relocs --json --base 0x1000 obj.o");
  EXPECT_EQ(json.status, 1);
  const auto document = nlohmann::json::parse(json.out);
  const auto& section = document.at("relocation_sections").at(0);
  // This name is valid UTF-8, so JSON can carry it exactly and no name_bytes member is added.
  EXPECT_EQ(section.at("name"), ".rela.te\nxt");
  EXPECT_FALSE(section.contains("name_bytes"));
  const auto& entries = section.at("entries");
  EXPECT_EQ(entries[0].at("symbol"), "exe.\xe2\x80\xaetxt");
  EXPECT_EQ(entries[0].at("addend"), "-0x8");
  EXPECT_EQ(entries[0].at("value"), "0xff8");
  // The address that the table shows as "-" is null here.
  EXPECT_EQ(entries[1].at("address"), nullptr);
  // ef bf bd is U+FFFD, the replacement character, standing in for the stray 0xc3. The original
  // bytes follow in symbol_bytes as hex.
  EXPECT_EQ(entries[1].at("symbol"), "\xef\xbf\xbd(");
  EXPECT_EQ(entries[1].at("symbol_bytes"), "c328");
  EXPECT_EQ(entries[2].at("symbol"), "\xef\xbf\xbd)");
  EXPECT_EQ(entries[2].at("symbol_bytes"), "c329");
  EXPECT_EQ(entries[2].at("addend"), "0x0");
  // Nothing raw on a terminal either: the override is written as an escape.
  EXPECT_NE(json.out.find(R"("exe.\u202etxt")"), std::string::npos) << json.out;
  // Parsing would undo the escapes, so these two checks look at the raw output.
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
}

// An object with more problems than the limit: the first N are reported, the
// rest counted, and lld's line closes the report.
TEST_F(ObjectCommands, TheErrorLimitBoundsWhatIsReported) {
  test_objects::Builder b(true);
  const auto text = b.progbits(".text", std::vector<std::uint8_t>(4), SHF_ALLOC, 4);
  std::vector<test_objects::Entry> entries;
  // Thirty undefined symbols, each used once by an entry at offset 0. The entry takes i + 1
  // because symbol 0 is the null symbol.
  for (std::uint32_t i = 0; i < 30; ++i) {
    b.symbol({"u" + std::to_string(i), STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    entries.push_back({0, 4, i + 1, 0});
  }
  b.relocations(".rela.text", true, text, entries);
  write("obj.o", b.bytes());
  const auto lines = [](const std::string& text) {
    return static_cast<std::size_t>(std::ranges::count(text, '\n'));
  };
  const std::string stop =
      "skarn-elf: too many errors emitted, stopping now (use --error-limit=0 to see all errors)\n";
  for (const std::string command : {"image obj.o -o image.bin", "relocs obj.o"}) {
    SCOPED_TRACE(command);
    const Outcome by_default = run(command);
    EXPECT_EQ(by_default.status, 1);
    // Twenty problems by default plus the closing line.
    EXPECT_EQ(lines(by_default.err), 21U) << by_default.err;
    EXPECT_TRUE(by_default.err.starts_with(
        "skarn-elf: obj.o: undefined symbol u0; --defsym u0=VALUE gives it a value\n"));
    EXPECT_TRUE(by_default.err.ends_with(stop)) << by_default.err;
    const Outcome five = run(command + " --error-limit 5");
    // Five problems and the closing line.
    EXPECT_EQ(lines(five.err), 6U) << five.err;
    EXPECT_TRUE(five.err.ends_with(stop));
    const Outcome all = run(command + " --error-limit=0");
    EXPECT_EQ(all.status, 1);
    // A limit of 0 means no limit. Exactly 30 lines also shows that an undefined symbol is
    // reported once and not again for the entry that uses it.
    EXPECT_EQ(lines(all.err), 30U) << all.err;
    EXPECT_EQ(all.err.find("too many errors"), std::string::npos);
  }
  EXPECT_FALSE(exists("image.bin"));
}

TEST_F(ObjectCommands, RelocsListsEveryEntryAsTextAndAsJson) {
  // ELF32 with REL entries, where the addend is kept in the relocated field and not in the entry.
  write("obj.o", make_fixture(false, false).builder.bytes());
  const Outcome table = run("relocs --base 0x4c000 --defsym ext=0x4c100 obj.o");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Relocation section '.rel.text' at offset "), std::string::npos);
  EXPECT_NE(table.out.find("applies to '.text' at 0x4c000, 11 entries:\n"), std::string::npos);
  EXPECT_NE(table.out.find("applies to '.debug_info' (not allocated: image leaves it alone), 1 "
                           "entry:\n"),
            std::string::npos);
  // Offset, address, type, symbol+addend, S, S+A, what the field holds, verdict.
  EXPECT_NE(table.out.find("  0xc                0x4c00c            9          0x4c040            "
                           "0x4c050            0x10               ok      .data+0x10\n"),
            std::string::npos)
      << table.out;

  // ext keeps its value while the base moves, so only what depends on the base changes. The
  // refusal sets the status but does not cut the document short.
  const Outcome json = run("relocs --json --base 0x100000 --defsym ext=0x4c100 obj.o");
  EXPECT_EQ(json.status, 1); // type 3 cannot reach from this base
  const auto document = nlohmann::json::parse(json.out);
  const auto& sections = document.at("relocation_sections");
  // Fatal on purpose, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(sections.size(), 3U);
  EXPECT_EQ(sections[0].at("name"), ".rel.text");
  EXPECT_EQ(sections[0].at("address"), "0x100000");
  EXPECT_EQ(sections[2].at("applied_by_image"), false);
  const auto& first = sections[0].at("entries").at(0);
  EXPECT_EQ(first.at("type"), 3);
  EXPECT_EQ(first.at("symbol"), "start");
  // The field's own contents serve as the addend: 0x100000 + 0x100 = 0x100100, one of the values
  // that type 3 refuses.
  EXPECT_EQ(first.at("holds"), "0x100");
  EXPECT_EQ(first.at("value"), "0x100100");
  EXPECT_EQ(first.at("ok"), false);
  EXPECT_EQ(first.at("refusal"),
            "unrepresentable relocation type 3 value 0x100100; type 3 accepts 0x0 to 0xfffff");
  // This entry's value is the one given to ext by --defsym, which the new base leaves alone.
  EXPECT_EQ(sections[1].at("entries").at(1).at("value"), "0x4c100");
}

} // namespace
