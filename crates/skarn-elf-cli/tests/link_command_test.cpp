// SPDX-License-Identifier: MIT
#include "link_command.hpp"
#include "object_builder.hpp"

#include <algorithm>
#include <dirent.h>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_cli::expand_response_files;
using skarn_elf_cli::find_inputs;
using skarn_elf_cli::LinkCommand;
using skarn_elf_cli::parse_link_arguments;
using skarn_elf_cli::split_response_file;
using Arguments = std::vector<std::string>;

// The digits come out in lower case, with a 0x prefix and no padding, so 4096 reads 0x1000. The
// expected strings in the tables below have to be written the same way.
std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// What a command line asked for, one word per thing that differs from what
// an empty command line gets, so that a table row shows all of it.
std::string summary(const LinkCommand& command) {
  std::string text;
  // One space goes between words and none before the first, because the tables compare the whole
  // string exactly.
  const auto add = [&](const std::string& word) { text += text.empty() ? word : " " + word; };
  // Inputs keep their command line order. The marks stack in front of the text, so a library named
  // by -lc while whole archives are on reads "+-lc".
  for (const auto& input : command.inputs)
    add((input.whole_archive ? "+" : "") + std::string(input.library ? "-l" : "") + input.text);
  // Folders follow all the inputs, so a row shows their order among themselves but not where they
  // stood between the inputs.
  for (const auto& folder : command.library_paths)
    add("L=" + folder);
  add("o=" + command.output);
  if (command.map)
    add("map=" + *command.map);
  // The parser has to set want_map exactly when it sets a map file. The word appears only when the
  // two differ, so each row that doesn't expect it checks the rule without spelling it out.
  if (command.map.has_value() != command.options.want_map)
    add("want_map-disagrees");
  if (command.format == skarn_elf_cli::OutputFormat::binary)
    add("binary");
  if (command.script)
    add("T=" + *command.script);
  const auto& options = command.options;
  // A value equal to its default adds no word, so a row cannot tell --base 0 from no --base. The
  // same goes for the other options compared with a default below.
  if (options.base != 0)
    add("base=" + hex(options.base));
  for (const auto& start : options.section_starts)
    add(start.name + "@" + hex(start.address));
  if (options.entry)
    add("e=" + *options.entry);
  for (const auto& symbol : options.undefined)
    add("u=" + symbol);
  for (const auto& definition : options.definitions) {
    // The subtraction for a negative addend is done unsigned, where it wraps and cannot overflow.
    // For -8 the cast gives 0xfffffffffffffff8, and 0 minus that is 8, printed after the "-". Even
    // the lowest signed value gets through this way.
    const auto addend = static_cast<std::uint64_t>(definition.addend);
    std::string value = definition.symbol;
    // An empty symbol means a plain number, printed as all its 64 bits, so 0xffffffffffffffff
    // stays as typed although the addend is signed. A symbol with a zero addend is printed alone,
    // as in "b=c".
    if (definition.symbol.empty())
      value = hex(addend);
    else if (definition.addend > 0)
      value += "+" + hex(addend);
    else if (definition.addend < 0)
      value += "-" + hex(0 - addend);
    add("defsym:" + definition.name + "=" + value);
  }
  if (options.gc_sections)
    add("gc");
  if (options.print_gc_sections)
    add("print-gc");
  if (options.strip_all)
    add("strip");
  if (options.error_limit != 20)
    add("error-limit=" + std::to_string(options.error_limit));
  if (options.threads != 0)
    add("threads=" + std::to_string(options.threads));
  // An unset machine stands for any, which is different from the default. The row with --machine
  // 0x8245 expects no word here because that number is the default one.
  if (options.machine != skarn_elf_link::vortan_machine)
    add("machine=" + (options.machine ? hex(*options.machine) : std::string("any")));
  // The enumerator's number is what gets printed, so the row for "error" expects orphans=2.
  // Reordering the enumeration changes that text.
  if (options.orphan_handling != skarn_elf_link::OrphanHandling::place)
    add("orphans=" + std::to_string(static_cast<int>(options.orphan_handling)));
  if (options.print_memory_usage)
    add("memory-usage");
  return text;
}

// Folds each outcome of a parse into one string, so that one table can hold successes, errors and
// requests alike. The error is handled before the command is read, and the two requests before the
// summary, since a command line that asks for help need not name an input or an output.
std::string parsed(const Arguments& arguments) {
  const auto command = parse_link_arguments(arguments);
  if (!command)
    return "usage error: " + command.error();
  if (command->request == LinkCommand::Request::help)
    return "help";
  if (command->request == LinkCommand::Request::version)
    return "version";
  return summary(*command);
}

// One row of a table: the arguments as they follow the subcommand, and the text parsed() should
// give for them. The table of usage errors leaves out the prefix that parsed() puts before a
// message.
struct ParseCase {
  Arguments arguments;
  std::string expected;
};

TEST(LinkArguments, EachOptionInEverySpellingLdGivesIt) {
  // Repeats differ by option. A later -Ttext replaces an earlier start of .text, even one from
  // --section-start, while -u f given twice stays twice. A repeated --defsym name loses its first
  // entry and the new one goes last, so a=1, b=2, a=b leaves b before a. Number bases differ too:
  // --base=4096 is decimal and gives 0x1000, while -Ttext 1000 is hex and gives 0x1000 as well.
  const std::vector<ParseCase> cases = {
      {{"a.o", "-o", "out"}, "a.o o=out"},
      {{"-oout", "a.o", "b.o"}, "a.o b.o o=out"},
      {{"--output=out", "a.o"}, "a.o o=out"},
      {{"--output", "out", "a.o", "-o", "last"}, "a.o o=last"},
      // ld's rule: a long option beginning with 'o' needs two dashes.
      {{"a.o", "-oformat=binary"}, "a.o o=format=binary"},
      {{"a.o", "-o", "x", "--oformat", "binary"}, "a.o o=x binary"},
      {{"a.o", "-o", "x", "--oformat=binary", "--oformat=elf"}, "a.o o=x"},
      {{"a.o", "-o", "x", "--base", "0x4c000"}, "a.o o=x base=0x4c000"},
      {{"a.o", "-o", "x", "--base=4096"}, "a.o o=x base=0x1000"},
      // -T names a script unless it begins one of ld's -T options.
      {{"a.o", "-o", "x", "-T", "board.ld"}, "a.o o=x T=board.ld"},
      {{"a.o", "-o", "x", "-Tboard.ld"}, "a.o o=x T=board.ld"},
      {{"a.o", "-o", "x", "--script=board.ld"}, "a.o o=x T=board.ld"},
      {{"a.o", "-o", "x", "-Ttext0x100"}, "a.o o=x T=text0x100"},
      {{"a.o", "-o", "x", "--orphan-handling", "error", "--print-memory-usage"},
       "a.o o=x orphans=2 memory-usage"},
      {{"a.o", "-o", "x", "--image-base=0x10"}, "a.o o=x base=0x10"},
      // -T addresses are hex with or without 0x, as ld and lld read them.
      {{"a.o", "-o", "x", "-Ttext", "1000"}, "a.o o=x .text@0x1000"},
      {{"a.o", "-o", "x", "-Ttext=0x2000", "--Tdata=10", "-Tbss", "0X20"},
       "a.o o=x .text@0x2000 .data@0x10 .bss@0x20"},
      {{"a.o", "-o", "x", "--Ttext", "1", "-Ttext", "2"}, "a.o o=x .text@0x2"},
      {{"a.o", "-o", "x", "--section-start", ".rodata=3000", "--section-start=.vec=0x100"},
       "a.o o=x .rodata@0x3000 .vec@0x100"},
      {{"a.o", "-o", "x", "--section-start=.text=10", "-Ttext", "20"}, "a.o o=x .text@0x20"},
      {{"a.o", "-o", "x", "-e", "main"}, "a.o o=x e=main"},
      {{"a.o", "-o", "x", "-emain"}, "a.o o=x e=main"},
      {{"a.o", "-o", "x", "--entry", "main", "-entry=reset"}, "a.o o=x e=reset"},
      {{"a.o", "-o", "x", "-e", "0x1000"}, "a.o o=x e=0x1000"},
      {{"a.o", "-o", "x", "-u", "f", "-ug", "--undefined", "h", "--undefined=i", "-u", "f"},
       "a.o o=x u=f u=g u=h u=i u=f"},
      {{"a.o", "-o", "x", "--defsym", "a=0x10", "--defsym=b=c", "--defsym", "d=c+4", "--defsym",
        "e=c-0x8", "--defsym", "f = c + 12"},
       "a.o o=x defsym:a=0x10 defsym:b=c defsym:d=c+0x4 defsym:e=c-0x8 defsym:f=c+0xc"},
      // Assignments take effect in order in ld: the last of a name holds.
      {{"a.o", "-o", "x", "--defsym", "a=1", "--defsym", "b=2", "--defsym", "a=b"},
       "a.o o=x defsym:b=0x2 defsym:a=b"},
      {{"a.o", "-o", "x", "--defsym", "a=_Z3f.v$1-1"}, "a.o o=x defsym:a=_Z3f.v$1-0x1"},
      {{"a.o", "-o", "x", "--defsym", "a=0xffffffffffffffff"},
       "a.o o=x defsym:a=0xffffffffffffffff"},
      {{"a.o", "-o", "x", "--gc-sections"}, "a.o o=x gc"},
      {{"a.o", "-o", "x", "-gc-sections", "--no-gc-sections"}, "a.o o=x"},
      {{"a.o", "-o", "x", "--print-gc-sections", "--gc-sections"}, "a.o o=x gc print-gc"},
      {{"a.o", "-o", "x", "--map", "m"}, "a.o o=x map=m"},
      {{"a.o", "-o", "x", "--map=m"}, "a.o o=x map=m"},
      {{"a.o", "-o", "x", "-Map", "m"}, "a.o o=x map=m"},
      {{"a.o", "-o", "x", "-Map=m"}, "a.o o=x map=m"},
      {{"a.o", "-o", "x", "--Map=m", "--map", "n"}, "a.o o=x map=n"},
      {{"a.o", "-o", "x", "-s"}, "a.o o=x strip"},
      {{"a.o", "-o", "x", "--strip-all"}, "a.o o=x strip"},
      {{"a.o", "-o", "x", "--error-limit", "0"}, "a.o o=x error-limit=0"},
      {{"a.o", "-o", "x", "--error-limit=5"}, "a.o o=x error-limit=5"},
      {{"a.o", "-o", "x", "--threads", "1"}, "a.o o=x threads=1"},
      {{"a.o", "-o", "x", "--threads=8"}, "a.o o=x threads=8"},
      {{"a.o", "-o", "x", "--machine", "any"}, "a.o o=x machine=any"},
      {{"a.o", "-o", "x", "--machine=62"}, "a.o o=x machine=0x3e"},
      {{"a.o", "-o", "x", "--machine", "0x8245"}, "a.o o=x"},
      // Groups are accepted and change nothing.
      {{"--start-group", "a.a", "b.a", "--end-group", "-(", "c.a", "-)", "-o", "x"},
       "a.a b.a c.a o=x"},
      // After "--" everything is an input; a lone "-" or "@" is one anywhere.
      {{"-o", "x", "--", "-weird.o", "--gc-sections"}, "-weird.o --gc-sections o=x"},
      {{"-", "@", "-o", "x"}, "- @ o=x"},
  };
  for (const auto& [arguments, expected] : cases) {
    // All rows fail at the same source line, so the trace is what tells which arguments were at
    // fault.
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(parsed(arguments), expected);
  }
}

TEST(LinkArguments, WholeArchiveAppliesToTheInputsBetweenItsTwoOptions) {
  // The option is a switch that the parser carries along and copies onto each input as it meets
  // it, libraries and plain objects included. Here b.a, -lc and c.o get the mark, a.a and d.a do
  // not, and the second switch, spelled with one dash, holds to the end because nothing turns it
  // off.
  EXPECT_EQ(parsed({"a.a", "--whole-archive", "b.a", "-lc", "c.o", "--no-whole-archive", "d.a",
                    "-whole-archive", "e.a", "-o", "x"}),
            "a.a +b.a +-lc +c.o d.a +e.a o=x");
}

TEST(LinkArguments, EveryLibraryPathCountsWhereverItStands) {
  // Folders are gathered in a list of their own, so -lc may come before the first -L. Their order
  // is kept, because the search takes the first folder that has the library. For -l:crt0.o the
  // colon stays in the text, to be read later by the search.
  EXPECT_EQ(parsed({"-lc", "-L", "one", "-l", "m", "-Ltwo", "--library-path=three", "--library",
                    "z", "-l:crt0.o", "--library-path", "four", "-o", "x"}),
            "-lc -lm -lz -l:crt0.o L=one L=two L=three L=four o=x");
}

TEST(LinkArguments, HelpAndVersionStopTheReadingWhereTheyStand) {
  // Arguments are read from left to right and the first help or version request ends the reading.
  // That is why an unknown option after --help, or an -o with no value after -v, goes unnoticed,
  // while an unknown option before --help is still an error.
  const std::vector<ParseCase> cases = {
      {{"--help"}, "help"},
      {{"a.o", "--help", "--frobnicate"}, "help"},
      {{"-help"}, "help"},
      {{"--version"}, "version"},
      {{"-v", "-o"}, "version"},
      {{"--frobnicate", "--help"}, "usage error: unknown option '--frobnicate'"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(parsed(arguments), expected);
  }
}

TEST(LinkArguments, UsageErrorsSayWhatIsWrong) {
  // A message repeats the option as it was typed, so -Map and --map each appear under their own
  // spelling. The number rows sit just past a limit: 0x100000000 is one more than the highest
  // --base, and 0x10000 one more than the highest --machine. "--section-start==10" fails because
  // its name is empty, and "-sx" because -s takes no joined value.
  const std::vector<ParseCase> cases = {
      {{}, "no input files"},
      {{"-o", "x"}, "no input files"},
      {{"-Lsomewhere", "-o", "x"}, "no input files"},
      {{"a.o"}, "no output file: give -o FILE"},
      {{"a.o", "-o"}, "-o needs FILE"},
      {{"a.o", "-o", "x", "--entry"}, "--entry needs SYM"},
      {{"a.o", "-o", "x", "-Map"}, "-Map needs FILE"},
      {{"a.o", "-o", ""}, "empty value for -o"},
      {{"a.o", "-o", "x", "--map="}, "empty value for --map"},
      {{"a.o", "-o", "x", "-l", ""}, "empty value for -l"},
      {{"a.o", "", "-o", "x"}, "empty input file name"},
      {{"a.o", "-o", "x", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"a.o", "-o", "x", "-sx"}, "unknown option '-sx'"},
      {{"a.o", "-o", "x", "-T"}, "-T needs FILE"},
      {{"a.o", "-o", "x", "--orphan-handling=keep"},
       "--orphan-handling 'keep' is not place, warn, error or discard"},
      {{"a.o", "-o", "x", "--gc"}, "unknown option '--gc'"},
      {{"a.o", "-o", "x", "--gc-sections=yes"}, "--gc-sections takes no value"},
      {{"a.o", "-o", "x", "--oformat=srec"}, "--oformat 'srec' is not elf or binary"},
      {{"a.o", "-o", "x", "--base", "0x100000000"},
       "--base '0x100000000' is not a number in decimal or 0x hex up to 0xffffffff"},
      {{"a.o", "-o", "x", "--base=-1"},
       "--base '-1' is not a number in decimal or 0x hex up to 0xffffffff"},
      {{"a.o", "-o", "x", "-Ttext", "0xg"},
       "-Ttext '0xg' is not an address in hex (0x optional, as in ld) up to 0xffffffff"},
      {{"a.o", "-o", "x", "-Tdata=100000000"},
       "-Tdata '100000000' is not an address in hex (0x optional, as in ld) up to 0xffffffff"},
      {{"a.o", "-o", "x", "-Tbss", "0x"},
       "-Tbss '0x' is not an address in hex (0x optional, as in ld) up to 0xffffffff"},
      {{"a.o", "-o", "x", "--section-start", ".text"}, "--section-start '.text' is not NAME=ADDR"},
      {{"a.o", "-o", "x", "--section-start==10"}, "--section-start '=10' is not NAME=ADDR"},
      {{"a.o", "-o", "x", "--section-start", ".text=+1"},
       "--section-start '+1' is not an address in hex (0x optional, as in ld) up to 0xffffffff"},
      {{"a.o", "-o", "x", "--threads", "0"},
       "--threads '0' is not a number of threads from 1 to 4294967295"},
      {{"a.o", "-o", "x", "--error-limit=many"},
       "--error-limit 'many' is not a number in decimal or 0x hex up to 0xffffffffffffffff"},
      {{"a.o", "-o", "x", "--machine", "0x10000"},
       "--machine '0x10000' is not a number in decimal or 0x hex up to 0xffff, or any"},
      {{"a.o", "-o", "x", "--start-group", "-("}, "-( inside a group: groups do not nest"},
      {{"a.o", "-o", "x", "--end-group"}, "--end-group without a group to end"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(parsed(arguments), "usage error: " + expected);
  }
}

TEST(LinkArguments, DefsymTakesANumberASymbolOrASymbolPlusOrMinusANumber) {
  // Each text breaks one part of the grammar: "a=+4" has no symbol before the sign, "a=b+c" has a
  // symbol where only a number may stand, and "a=b-0x" has a prefix without digits. Spaces around
  // the parts are allowed, as "f = c + 12" shows above, but "a=b c" has no operator between its
  // two names.
  for (const std::string refused :
       {"a", "=1", "a=", "a= ", "a=b*2", "a=1x", "a=b+", "a=b c", "a=+4", "a=b+c", "a=b-0x"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(parsed({"a.o", "-o", "x", "--defsym", refused}),
              "usage error: --defsym '" + refused +
                  "' is not SYM=NUMBER, SYM=SYMBOL or SYM=SYMBOL+NUMBER (or -NUMBER)");
  }
}

// Every spelling the help shows is one the parser takes.
TEST(LinkArguments, TheHelpShowsOnlySpellingsThatParse) {
  // The help text itself is the test's input, so its layout matters: an option line starts with
  // two spaces and a dash, spellings are parted by a comma and a space, and two spaces or more
  // come before the description.
  std::istringstream help(skarn_elf_cli::link_help());
  std::size_t shown = 0;
  for (std::string line; std::getline(help, line);) {
    if (!line.starts_with("  -"))
      continue;
    // "  -o FILE, --output FILE     write the output to FILE"
    std::string spellings = line.substr(2, line.find("  ", 2) - 2) + ", ";
    // The separator added at the end lets the last spelling be cut off like the others. The sample
    // line becomes "-o FILE, --output FILE, " and gives two spellings. On a line with no
    // description the search for two spaces finds nothing, the count becomes huge, and substr
    // stops at the end of the line.
    for (std::size_t comma; (comma = spellings.find(", ")) != std::string::npos;
         spellings.erase(0, comma + 2)) {
      const std::string spelling = spellings.substr(0, comma);
      const std::size_t space = spelling.find(' ');
      // Without a space the position is npos, so the whole spelling becomes the one argument.
      Arguments arguments = {spelling.substr(0, space)};
      if (space != std::string::npos) {
        // A placeholder: give a value of its shape.
        const std::string value = spelling.substr(space + 1);
        // "1" will do as a file name, a symbol or a number, so only placeholders that need another
        // shape are listed. A new placeholder in the help that cannot be "1" needs its own entry
        // here, or this test fails on it.
        arguments.emplace_back(value == "NAME=ADDR"    ? ".x=10"
                               : value == "SYM=EXPR"   ? "s=1"
                               : value == "elf|binary" ? "binary"
                               : value == "MODE"       ? "warn"
                                                       : "1");
      }
      // An option that ends a group is a usage error unless one is open, so a group is opened in
      // front of it.
      if (arguments.front() == "-)" || arguments.front() == "--end-group")
        arguments.insert(arguments.begin(), "-(");
      // An input and an output are added so that a spelling is not refused merely because the
      // command line lacks them.
      arguments.insert(arguments.end(), {"a.o", "-o", "x"});
      SCOPED_TRACE(testing::PrintToString(arguments));
      // Only acceptance is checked here, and help or version as a result is fine too. What a
      // spelling means is the business of the tables above.
      EXPECT_FALSE(parsed(arguments).starts_with("usage error"));
      ++shown;
    }
  }
  // Without a floor, a change in the help's layout could make the loop skip each line and the test
  // pass with nothing checked. The count is of spellings, not of lines.
  EXPECT_GT(shown, 30U);
}

struct SplitCase {
  std::string text;
  Arguments arguments;
};

TEST(ResponseFiles, SplitAsLibiberty) {
  // Quotes group text but do not end a word, so x'y z'w is the single argument "xy zw", and a pair
  // of quotes with nothing inside is an empty argument. A backslash before a newline keeps the
  // newline in the argument instead of joining the lines as a shell would, and a backslash at the
  // very end stands for itself.
  const std::vector<SplitCase> cases = {
      {"", {}},
      {" \n\t\r\v\f", {}},
      {"a.o b.o\n\t-o  out\r\n", {"a.o", "b.o", "-o", "out"}},
      {"'a b.o' \"c d.o\"", {"a b.o", "c d.o"}},
      {"x'y z'w", {"xy zw"}},
      {R"("it's" 'say "hi"')", {"it's", R"(say "hi")"}},
      {R"(a\ b \'c)", {"a b", "'c"}},
      // A backslash takes the next character inside quotes too.
      {R"('a\'b' "c\"d" "e\\f")", {"a'b", R"(c"d)", R"(e\f)"}},
      {"a\\\nb", {"a\nb"}},
      {"'' \"\" x", {"", "", "x"}},
      {"a\\", {"a\\"}},
      {"--defsym 'f = c + 12'", {"--defsym", "f = c + 12"}},
  };
  for (const auto& [text, arguments] : cases) {
    SCOPED_TRACE(text);
    const auto split = split_response_file(text);
    // The check has to be fatal, since the next line reads the value, which does not exist after
    // an error.
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(*split, arguments);
  }
}

TEST(ResponseFiles, AnUnterminatedQuoteOrANulRefusesTheFile) {
  // In the third row the backslash takes the closing quote, so the quote is still open at the end.
  // The last row gives its length, 7, because a string built from the bare literal would stop at
  // the NUL and lose what the row is about.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.o 'b.o", "ends inside '...': the file was cut short or a quote is unmatched"},
      {"a.o \"b.o", "ends inside \"...\": the file was cut short or a quote is unmatched"},
      {R"(a.o "b.o\")", "ends inside \"...\": the file was cut short or a quote is unmatched"},
      {std::string("a.o\0b.o", 7), "holds a NUL byte, which no argument can"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto split = split_response_file(text);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error(), message);
  }
}

// Gives each test an empty folder of its own and removes it with all it holds afterwards, so tests
// can use the same file names without meeting each other.
class TempFolder : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a string it may
    // change, and the X's have to stay last.
    std::string pattern = testing::TempDir() + "skarn-elf-link-command-XXXXXX";
    // If this fails, dir_ stays empty and GoogleTest skips the test body but still runs TearDown.
    // Opening and removing a folder with an empty name both fail, so nothing gets deleted then.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { remove_all(dir_); }

  // An empty name gives the folder itself with a slash at its end, which the library tests and
  // listing() make use of.
  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed when the statement ends and the file
    // can be read at once. Earlier contents are replaced, and binary mode keeps the bytes as
    // given.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  void make_folder(const std::string& name) const {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0);
  }

private:
  // Works from the inside out, because rmdir takes only an empty folder.
  static void remove_all(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Following these two would make the recursion loop on the same folder or climb into its
        // parent.
        if (name == "." || name == "..")
          continue;
        std::string inside = folder;
        inside.append("/").append(name);
        struct stat status{};
        // lstat looks at a link itself, so a symbolic link to a folder is unlinked and what it
        // points to is left alone.
        if (::lstat(inside.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
          remove_all(inside);
        else
          ::unlink(inside.c_str());
      }
      ::closedir(dir);
    }
    ::rmdir(folder.c_str());
  }

  std::string dir_;
};

using ResponseFileExpansion = TempFolder;

TEST_F(ResponseFileExpansion, NestedFilesExpandInPlaceAndAnOptionsValueExpandsToo) {
  write("inner.rsp", "b.o 'c d.o'\n");
  // Expansion works on the bare arguments and knows nothing of options, so the value of -o may
  // come from a file as well. The arguments of a file take the place of its name: those of
  // inner.rsp land between "out" and "e.o". A lone "@" names no file and passes through.
  write("outer.rsp", "-o @" + path("name.rsp") + " @" + path("inner.rsp") + " e.o");
  write("name.rsp", "out");
  const auto expanded =
      expand_response_files(Arguments{"a.o", "@" + path("outer.rsp"), "f.o", "@"});
  ASSERT_TRUE(expanded) << expanded.error();
  EXPECT_EQ(*expanded, (Arguments{"a.o", "-o", "out", "b.o", "c d.o", "e.o", "f.o", "@"}));
}

TEST_F(ResponseFileExpansion, AMissingFileIsAnErrorNamingIt) {
  const auto expanded = expand_response_files(Arguments{"a.o", "@" + path("missing.rsp")});
  ASSERT_FALSE(expanded);
  EXPECT_TRUE(
      expanded.error().starts_with("response file " + path("missing.rsp") + ": cannot open: "))
      << expanded.error();
  // The system's own reason follows the fixed part of the message, here the text for ENOENT.
  EXPECT_NE(expanded.error().find("No such file or directory"), std::string::npos)
      << expanded.error();
}

TEST_F(ResponseFileExpansion, AFileThatDoesNotSplitIsNamed) {
  // The quote never closes, so the splitter's message is expected unchanged behind the name of the
  // file.
  write("cut.rsp", "a.o 'b");
  const auto expanded = expand_response_files(Arguments{"@" + path("cut.rsp")});
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error(),
            "response file " + path("cut.rsp") +
                ": ends inside '...': the file was cut short or a quote is unmatched");
}

TEST_F(ResponseFileExpansion, NestingStopsAtItsBound) {
  // Level k names level k + 1; the last one names an object.
  const auto chain = [&](std::size_t levels) {
    // For 3 levels this writes 0.rsp naming 1.rsp, 1.rsp naming 2.rsp, and 2.rsp holding z.o.
    // Files of an earlier call are overwritten where the names meet, so a longer chain can follow
    // a shorter one in the same folder.
    for (std::size_t level = 0; level < levels; ++level)
      write(std::to_string(level) + ".rsp",
            level + 1 == levels ? "z.o" : "@" + path(std::to_string(level + 1) + ".rsp"));
    return expand_response_files(Arguments{"@" + path("0.rsp")});
  };
  const auto deepest = chain(skarn_elf_cli::response_file_depth);
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(*deepest, Arguments{"z.o"});
  // One level more turns 15.rsp from the object's holder into a file that names 16.rsp, the first
  // one past the bound. The message below spells out 16, so it has to change together with
  // response_file_depth.
  const auto deeper = chain(skarn_elf_cli::response_file_depth + 1);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "response files nest more than 16 deep at @" + path("16.rsp") +
                                " (does one name itself?)");

  // A file that names itself has no end, so this returns only because the bound on depth stops it.
  write("self.rsp", "a.o @" + path("self.rsp"));
  const auto itself = expand_response_files(Arguments{"@" + path("self.rsp")});
  ASSERT_FALSE(itself);
  EXPECT_TRUE(itself.error().starts_with("response files nest more than 16 deep"));
}

// Each file counts as a page at least, so that naming an empty file many
// times over, at every level, stops at the bound instead of running on.
TEST_F(ResponseFileExpansion, FilesNamedManyTimesOverStopAtTheBoundOnWhatIsRead) {
  write("empty.rsp", "");
  std::string many;
  // With a page of 4096 bytes, 70000 files count as 286720000 bytes, more than the bound of
  // 0x10000000, which is 268435456. About 65536 of them are enough to reach it, so the error comes
  // while the list is being worked through and names the empty file, not the list.
  for (int i = 0; i < 70000; ++i)
    many += "@" + path("empty.rsp") + "\n";
  write("many.rsp", many);
  const auto expanded = expand_response_files(Arguments{"@" + path("many.rsp")});
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error(),
            "response files hold more than 0x10000000 bytes in all, at @" + path("empty.rsp"));
}

using LibrarySearch = TempFolder;

TEST_F(LibrarySearch, TheFirstFolderThatHasTheLibraryGivesIt) {
  // Each library tests one rule: libc.a is only in the second folder, libm.a is in both and the
  // first wins, and the libz.a in the first is a folder, so the search goes on to the second.
  make_folder("one");
  make_folder("two");
  write("two/libc.a", "");
  write("one/libm.a", "");
  write("two/libm.a", "");
  make_folder("one/libz.a"); // a folder is no library
  write("two/libz.a", "");
  write("two/crt0.o", "");
  // "one/" ends in a slash and "two" does not. The expected paths below have a single slash in
  // both cases, so the search adds one only where it is missing.
  auto command = parse_link_arguments(Arguments{"a.o", "-lc", "--whole-archive", "-lm",
                                                "--no-whole-archive", "-lz", "-l:crt0.o", "-L",
                                                path("one/"), "-L" + path("two"), "-o", "x"});
  ASSERT_TRUE(command) << command.error();
  const auto inputs = find_inputs(*command);
  ASSERT_TRUE(inputs);
  std::vector<std::string> found;
  // The whole archive mark has to survive the search, because the parser's inputs are replaced by
  // this list. An input that is not a library keeps its path as given.
  for (const auto& input : *inputs)
    found.push_back((input.whole_archive ? "+" : "") + input.path);
  EXPECT_EQ(found, (Arguments{"a.o", path("two") + "/libc.a", "+" + path("one/") + "libm.a",
                              path("two") + "/libz.a", path("two") + "/crt0.o"}));
}

TEST_F(LibrarySearch, EachLibraryNotFoundIsAnErrorOfItsOwn) {
  write("libc.a", "");
  // libc.a is there and gives no error. The missing a.o gives none either, as plain inputs are not
  // looked for at this step. The two libraries that fail are both reported, in command line order
  // and as they were typed.
  auto command = parse_link_arguments(
      Arguments{"-lnope", "a.o", "-lc", "-l:gone.o", "-L", path(""), "-o", "x"});
  ASSERT_TRUE(command) << command.error();
  const auto inputs = find_inputs(*command);
  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error(),
            (Arguments{"unable to find library -lnope", "unable to find library -l:gone.o"}));

  // Without -L there is nowhere to look: ld's own folders are not ours.
  command = parse_link_arguments(Arguments{"-lc", "-o", "x"});
  ASSERT_TRUE(command);
  ASSERT_FALSE(find_inputs(*command));
}

// The command as a user runs it, on objects from the tests' builder. What the
// linker lays out is its own tests' business; these check what the command
// adds: its messages, its exit status and what it writes or leaves alone.
class LinkRun : public TempFolder {
protected:
  void SetUp() override {
    // The base has to run first, as path() needs the folder it makes.
    TempFolder::SetUp();
    // _start's word at 4 holds `far`, which b.o defines.
    test_objects::Builder a(true);
    // The first four bytes are marks to recognise in the output, and the zero word after them is
    // what the relocation fills in. The returned section index is what the symbol and the
    // relocation below refer to.
    const auto text = a.progbits(".text", {1, 2, 3, 4, 0, 0, 0, 0}, SHF_ALLOC | SHF_EXECINSTR, 4);
    a.symbol({"_start", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
    // The symbol is left undefined here, so a.o links only together with b.o. The test of a failed
    // link gets its error by leaving b.o out.
    const auto far = a.symbol({"far", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0});
    a.relocations(".rela.text", true, text, {{4, 4, far, 0}});
    test_objects::write_file(path("a.o"), a.bytes());
    test_objects::Builder b(true);
    const auto data = b.progbits(".data", {0xaa, 0xbb, 0xcc, 0xdd}, SHF_ALLOC | SHF_WRITE, 4);
    b.symbol({"far", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(data), 0});
    test_objects::write_file(path("b.o"), b.bytes());
  }

  // Runs the command inside the test process and returns the exit status a shell would see. Both
  // texts are cleared first, so after several runs in one test they hold only what the last one
  // wrote. The third callback returns an empty expected, which means success.
  int run(const Arguments& arguments) {
    out_.clear();
    error_.clear();
    const skarn_elf_cli::LinkStreams streams{
        [this](std::string_view text) { out_ += text; },
        [this](std::string_view text) { error_ += text; },
        [] { return std::expected<void, skarn_elf::ElfError>{}; },
    };
    return skarn_elf_cli::exit_code(skarn_elf_cli::run_link(arguments, streams));
  }

  // A file that cannot be opened reads as an empty string, so a comparison with known contents
  // fails for a missing file too.
  [[nodiscard]] std::string contents(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // Names are sorted because readdir promises no order. Comparing the whole list also shows files
  // that should not be there, such as a temporary one left behind. Folders inside are named but
  // not entered.
  [[nodiscard]] Arguments listing() const {
    Arguments names;
    if (DIR* dir = ::opendir(path("").c_str())) {
      while (const dirent* entry = ::readdir(dir))
        if (const std::string name = entry->d_name; name != "." && name != "..")
          names.push_back(name);
      ::closedir(dir);
    }
    std::ranges::sort(names);
    return names;
  }

  static mode_t less_umask(mode_t mode) {
    // The mask can be read only by setting it, so it is changed and put back at once. It belongs
    // to the whole process, so a file made by another thread in between would get the wrong mode.
    // With a mask of 022, 0777 becomes 0755 and 0666 becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
  }

  std::string out_;
  std::string error_;
};

TEST_F(LinkRun, WritesAnExecutableAndItsMapAndNothingElse) {
  ASSERT_EQ(run({path("a.o"), path("b.o"), "-o", path("out"), "-Map=" + path("out.map")}), 0)
      << error_;
  EXPECT_EQ(error_, "");
  const std::string elf = contents("out");
  // The size is checked fatally first, because the copy below reads a whole header from the
  // string.
  ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
  // The literal is split because a hex escape takes as many hex digits as follow, and the E of ELF
  // is one. The last byte, 2, is the class of a 64-bit file.
  EXPECT_EQ(elf.substr(0, 5), "\x7f"
                              "ELF\x02");
  Elf64_Ehdr header{};
  std::memcpy(&header, elf.data(), sizeof header);
  EXPECT_EQ(header.e_type, ET_EXEC);
  EXPECT_EQ(header.e_machine, test_objects::vortan);
  EXPECT_NE(contents("out.map").find("_start"), std::string::npos);
  // ld's modes: an executable's 0777 and a map's 0666, less the umask.
  struct stat status{};
  ASSERT_EQ(::stat(path("out").c_str(), &status), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(status.st_mode & 07777, less_umask(0777));
  ASSERT_EQ(::stat(path("out.map").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, less_umask(0666));
  EXPECT_EQ(listing(), (Arguments{"a.o", "b.o", "out", "out.map"}));
}

TEST_F(LinkRun, WritesTheFlatBinaryWithOformatBinary) {
  ASSERT_EQ(run({path("a.o"), path("b.o"), "--oformat=binary", "-o", path("out.bin"), "--base",
                 "0x1000"}),
            0)
      << error_;
  // .text at 0x1000 (8 bytes), then .data at 0x1008, which `far` names.
  EXPECT_EQ(contents("out.bin"), std::string("\x01\x02\x03\x04\x08\x10\x00\x00"
                                             "\xaa\xbb\xcc\xdd",
                                             12));
  struct stat status{};
  ASSERT_EQ(::stat(path("out.bin").c_str(), &status), 0);
  // The flat binary gets an executable's mode, just as the ELF output does.
  EXPECT_EQ(status.st_mode & 07777, less_umask(0777));
}

TEST_F(LinkRun, AFailedLinkPrintsLldsLinesAndChangesNothing) {
  // Old contents make it visible whether a failed link has touched the output, which an absent
  // file would not show.
  write("out", "old");
  EXPECT_EQ(run({path("a.o"), "-o", path("out"), "--map", path("out.map")}), 1);
  // The program's name goes on each message, not on the ">>> " lines under it.
  EXPECT_TRUE(error_.starts_with("skarn-elf: error: undefined symbol: far\n>>> ")) << error_;
  EXPECT_EQ(contents("out"), "old");
  // The map was asked for as well and must not appear when the link fails.
  EXPECT_EQ(listing(), (Arguments{"a.o", "b.o", "out"}));
}

TEST_F(LinkRun, AMapThatCannotBeWrittenLeavesTheOutputUnwrittenToo) {
  write("out", "old");
  // The folder "no" does not exist, so the map cannot be created there. Output and map succeed or
  // fail together: the link itself is fine, yet the old output has to stay.
  EXPECT_EQ(run({path("a.o"), path("b.o"), "-o", path("out"), "--map", path("no/out.map")}), 1);
  EXPECT_TRUE(error_.starts_with("skarn-elf: error: " + path("no/out.map") + ": ")) << error_;
  EXPECT_EQ(contents("out"), "old");
  EXPECT_EQ(listing(), (Arguments{"a.o", "b.o", "out"}));
}

TEST_F(LinkRun, StatusesAndMessagesOfTheCommandItself) {
  write("b.rsp", "-o " + path("out") + " '" + path("a.o") + "'");
  // The link points to a file that does not exist yet. That -o and --map name one file must still
  // be noticed, so comparing the two names as typed is not enough.
  ASSERT_EQ(::symlink(path("out").c_str(), path("alias").c_str()), 0);
  // A wrong command line exits with 2 and points to the help. A command that was understood but
  // failed exits with 1, and its messages carry "error:".
  struct Case {
    Arguments arguments;
    int status;
    std::string error;
  };
  // The newline inside an unknown option is printed as a backslash and an n, which keeps the
  // message on one line. The row with b.rsp gets its output and its input from the file, so it
  // passes the parser and fails only in the search, with one line for each missing library.
  std::vector<Case> cases = {
      {{"a.o", "-o", "x", "--frobnicate"},
       2,
       "skarn-elf: unknown option '--frobnicate'; see 'skarn-elf link --help'\n"},
      {{"a.o", "-o", "x", "--a\nb"},
       2,
       "skarn-elf: unknown option '--a\\nb'; see 'skarn-elf link --help'\n"},
      {{"a.o"}, 2, "skarn-elf: no output file: give -o FILE; see 'skarn-elf link --help'\n"},
      {{path("a.o"), "-o", path("out"), "--map", path("alias")},
       2,
       "skarn-elf: -o and --map name one file, " + path("out") + "; see 'skarn-elf link --help'\n"},
      {{"@" + path("b.rsp"), "-lc", "-L", path(""), "-lm"},
       1,
       "skarn-elf: error: unable to find library -lc\n"
       "skarn-elf: error: unable to find library -lm\n"},
      {{path("a.o"), "@" + path("none.rsp")},
       1,
       "skarn-elf: error: response file " + path("none.rsp") +
           ": cannot open: No such file or directory\n"},
      {{path("a.o"), path("b.o"), "-o", path("a.o")},
       1,
       "skarn-elf: error: input file '" + path("a.o") + "' is the same as output file\n"},
      {{path("a.o"), path("b.o"), "-o", path("out"), "--map", path("b.o")},
       1,
       "skarn-elf: error: input file '" + path("b.o") + "' is the same as map file\n"},
      // Each input that is a file the link would write over, in input order.
      {{path("b.o"), path("a.o"), "-o", path("a.o"), "--map", path("b.o")},
       1,
       "skarn-elf: error: input file '" + path("b.o") + "' is the same as map file\n" +
           "skarn-elf: error: input file '" + path("a.o") + "' is the same as output file\n"},
  };
  // Past the first few hundred inputs, read a lot at a time, the one that is
  // the output is named; the others are read and linked no further.
  Arguments many(700, path("a.o"));
  // b.o stands at index 650 among 701 inputs, well past the first few hundred, so a check that
  // covered only the first lot would miss it.
  many.insert(many.begin() + 650, path("b.o"));
  many.insert(many.end(), {"-o", path("b.o")});
  cases.push_back(
      {many, 1, "skarn-elf: error: input file '" + path("b.o") + "' is the same as output file\n"});
  // Several rows name an input as the output or the map, so both objects are copied before the
  // first run and compared after the last. A row that overwrote one would also spoil the rows
  // after it.
  const std::string a = contents("a.o");
  const std::string b = contents("b.o");
  for (const auto& [arguments, status, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(run(arguments), status);
    EXPECT_EQ(error_, error);
    // Failures go to the error stream alone, so a caller that captures standard output gets
    // nothing from them.
    EXPECT_EQ(out_, "");
  }
  EXPECT_EQ(contents("a.o"), a);
  EXPECT_EQ(contents("b.o"), b);
  // No "out" is listed, so none of the rows created an output, not even through the link named
  // alias.
  EXPECT_EQ(listing(), (Arguments{"a.o", "alias", "b.o", "b.rsp"}));
}

TEST_F(LinkRun, HelpAndVersionGoToStandardOutput) {
  // Neither request needs an input or an output, and both exit with 0.
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_TRUE(out_.starts_with("Usage: skarn-elf link [OPTIONS] INPUT... -o OUTPUT\n")) << out_;
  EXPECT_EQ(error_, "");
  EXPECT_EQ(run({"--version"}), 0);
  // The version is joined to the text by literal concatenation, so the macro has to expand to a
  // string literal.
  EXPECT_EQ(out_, "skarn-elf " SKARN_ELF_CLI_VERSION "\n");
}

} // namespace
