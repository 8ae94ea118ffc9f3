// SPDX-License-Identifier: MIT
// The problem sink on its own: each kind of problem worded in lld's shape,
// the error limit counted over values, and undefined references grouped.
#include "link.hpp"
#include "problem_printer.hpp"
#include "problems.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using skarn_elf_link::Diagnostics;
using skarn_elf_link::Note;
using skarn_elf_link::Place;
using skarn_elf_link::Problem;
using skarn_elf_link::ProblemSink;
using Kind = Problem::Kind;
using Severity = Problem::Severity;

// Flattens several problems into one list of lines, in their order. render appends to the list it
// is given, so a problem with notes adds its headline and then one line for each note.
std::vector<std::string> rendered(const std::vector<Problem>& problems) {
  std::vector<std::string> lines;
  for (const Problem& problem : problems)
    skarn_elf_link::render(problem, lines);
  return lines;
}

// Leaves severity, kind and place at their defaults. Such a problem prints as "error: " and the
// words alone, which the first render case below checks.
Problem error(std::string what) {
  return {.what = std::move(what)};
}

struct RenderCase {
  const char* name;
  Problem problem;
  std::vector<std::string> lines;
};

TEST(Problems, RenderEachKindInLldsShape) {
  // A place is file, archive member, section and offset. An empty member prints the file alone, as
  // in a.o:(.text+0x1c), and a filled one prints libc.a(memcpy.o):(.text+0x4).
  const Place a_text{"a.o", {}, ".text", 0x1c};
  const Place member_text{"libc.a", "memcpy.o", ".text", 0x4};
  // The shape of a place depends on which parts are set: the file alone, the file and a section
  // without parentheses when no offset is given, or section and offset in parentheses. An offset
  // of 0 that is given still prints as +0x0, so it is distinct from an absent one.
  const std::vector<RenderCase> cases = {
      {"words alone",
       error("cannot open x.o: No such file or directory"),
       {"error: cannot open x.o: No such file or directory"}},
      {"a warning",
       {.severity = Severity::warning, .what = "cannot find entry symbol _start"},
       {"warning: cannot find entry symbol _start"}},
      {"a file", {.place = {"a.o"}, .what = "not an object"}, {"error: a.o: not an object"}},
      {"a whole section of an archive member",
       {.place = {"lib.a", "t.o", ".tdata"}, .what = "thread-local"},
       {"error: lib.a(t.o): .tdata: thread-local"}},
      {"an offset in a section",
       {.place = a_text, .what = "bad"},
       {"error: a.o:(.text+0x1c): bad"}},
      {"a relocation's symbol and its definition",
       {.kind = Kind::relocation,
        .place = a_text,
        .symbol = "far",
        .what = "out of range",
        .notes = {{Note::Kind::defined_in, {"libc.a", "far.o"}}}},
       {"error: a.o:(.text+0x1c): out of range; references 'far'", ">>> defined in libc.a(far.o)"}},
      {"a relocation against a section",
       {.kind = Kind::relocation,
        .place = member_text,
        .symbol = ".data",
        .section_symbol = true,
        .what = "out of range"},
       {"error: libc.a(memcpy.o):(.text+0x4): out of range; references section '.data'"}},
      {"a relocation without a symbol",
       {.kind = Kind::relocation, .place = a_text, .what = "out of range"},
       {"error: a.o:(.text+0x1c): out of range"}},
      {"symbols the linker and --defsym define",
       {.kind = Kind::relocation,
        .place = a_text,
        .symbol = "_end",
        .what = "x",
        .notes = {{Note::Kind::defined_by_linker}, {Note::Kind::defined_by_defsym}}},
       {"error: a.o:(.text+0x1c): x; references '_end'", ">>> defined by the linker",
        ">>> defined by --defsym"}},
      {"an undefined symbol",
       {.kind = Kind::undefined_symbol,
        .symbol = "memcpy",
        .notes = {{Note::Kind::referenced_by, a_text},
                  {Note::Kind::referenced_by, member_text},
                  {Note::Kind::referenced_by, {"b.o"}},
                  {Note::Kind::referenced_more, {}, 7}}},
       {"error: undefined symbol: memcpy", ">>> referenced by a.o:(.text+0x1c)",
        ">>> referenced by libc.a(memcpy.o):(.text+0x4)", ">>> referenced by b.o",
        ">>> referenced 7 more times"}},
      {"a duplicate symbol, once absolute",
       {.kind = Kind::duplicate_symbol,
        .symbol = "main",
        .notes = {{Note::Kind::defined_at, {"a.o", {}, ".text", 0}},
                  {Note::Kind::defined_at, {"b.o"}}}},
       {"error: duplicate symbol: main", ">>> defined at a.o:(.text+0x0)", ">>> defined at b.o"}},
      {"a reference to a discarded section",
       {.kind = Kind::discarded_section,
        .symbol = ".text.inline",
        .section_symbol = true,
        .notes = {{Note::Kind::defined_in, {"b.o"}}, {Note::Kind::referenced_by, a_text}}},
       {"error: relocation refers to a discarded section: .text.inline", ">>> defined in b.o",
        ">>> referenced by a.o:(.text+0x1c)"}},
  };
  for (const RenderCase& c : cases) {
    // Names the failing row in the message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendered({c.problem}), c.lines);
  }
}

// With a limit of 2, "one" and "two" are kept and the stop line follows directly after the second.
// Later errors are dropped but still counted, while warnings before and after the stop are kept
// both as lines and as problems.
TEST(Problems, TheErrorLimitCountsEveryErrorAndKeepsEveryWarning) {
  const std::string stop =
      "error: too many errors emitted, stopping now (use --error-limit=0 to see all errors)";
  ProblemSink sink(2);
  sink.warning("early");
  sink.report(error("one"));
  sink.report({.place = {"a.o"}, .what = "two"});
  EXPECT_TRUE(sink.stopped());
  sink.report(error("three"));
  sink.warning("late");
  // Adds errors that have no Problem value. They raise the count and leave nothing in the lines or
  // the problems.
  sink.count_unreported(3);
  // An undefined reference is held back until report_undefined turns it into an error. Here that
  // happens after the stop, so it is counted and not printed.
  sink.undefined("x", {"a.o"});
  sink.report_undefined();
  // A plain message still appears after the stop. It is a line without a prefix, and it is neither
  // a problem nor part of the error count.
  sink.message("removing unused section a.o:(.text.unused)");
  // One each for "one", "two" and "three", three unreported, and one for the undefined symbol x
  // make 7.
  EXPECT_EQ(sink.errors(), 7U);
  const Diagnostics diagnostics = std::move(sink).finish();
  EXPECT_EQ(diagnostics.errors, 7U);
  EXPECT_EQ(diagnostics.lines, (std::vector<std::string>{
                                   "warning: early", "error: one", "error: a.o: two", stop,
                                   "warning: late", "removing unused section a.o:(.text.unused)"}));
  const std::vector<Problem> kept = {{.severity = Severity::warning, .what = "early"},
                                     error("one"),
                                     {.place = {"a.o"}, .what = "two"},
                                     {.severity = Severity::warning, .what = "late"}};
  EXPECT_EQ(diagnostics.problems, kept);

  // Errors found elsewhere and not kept stop the reporting too.
  ProblemSink counted(2);
  // Three errors already exceed the limit of 2, so the next report gives the stop line in place of
  // its own text. The count still rises from 3 to 4.
  counted.count_unreported(3);
  counted.report(error("after"));
  const Diagnostics after = std::move(counted).finish();
  EXPECT_EQ(after.lines, std::vector<std::string>{stop});
  EXPECT_TRUE(after.problems.empty());
  EXPECT_EQ(after.errors, 4U);

  // A limit of 0 means no limit: all fifty errors stay as problems and the sink does not stop.
  ProblemSink unlimited(0);
  for (int i = 0; i < 50; ++i)
    unlimited.report(error("again"));
  EXPECT_FALSE(unlimited.stopped());
  EXPECT_EQ(std::move(unlimited).finish().problems.size(), 50U);
}

// memcpy has five references, one from a.o and four from the archive member. The first three are
// listed in the order they came and the other two become "referenced 2 more times". Symbols are
// reported in the order of their first reference, so memcpy comes before other although its later
// references follow.
TEST(Problems, UndefinedReferencesBecomeOneErrorPerSymbolAcrossFiles) {
  ProblemSink sink(0);
  const Place first{"a.o", {}, ".text", 0x0};
  const Place member{"libc.a", "string.o", ".text", 0x8};
  sink.undefined("memcpy", first);
  sink.undefined("other", {"b.o"});
  for (int i = 0; i < 4; ++i)
    sink.undefined("memcpy", member);
  sink.report_undefined();
  sink.report_undefined(); // nothing twice
  const Diagnostics diagnostics = std::move(sink).finish();
  const std::vector<Problem> expected = {
      {.kind = Kind::undefined_symbol,
       .symbol = "memcpy",
       .notes = {{Note::Kind::referenced_by, first},
                 {Note::Kind::referenced_by, member},
                 {Note::Kind::referenced_by, member},
                 {Note::Kind::referenced_more, {}, 2}}},
      {.kind = Kind::undefined_symbol,
       .symbol = "other",
       .notes = {{Note::Kind::referenced_by, {"b.o"}}}},
  };
  EXPECT_EQ(diagnostics.problems, expected);
  // The count is one per symbol, not one per reference: six references to two names make 2 errors.
  EXPECT_EQ(diagnostics.errors, 2U);
  // The sink's own lines must equal a separate rendering of the expected problems, so text and
  // values cannot drift apart.
  EXPECT_EQ(diagnostics.lines, rendered(expected));
}

} // namespace
