// SPDX-License-Identifier: MIT
#include "problems.hpp"
#include "diagnostics.hpp"
#include "link.hpp"

namespace skarn_elf_link {

namespace {

using skarn_elf_cli::hex;

// With five references to one symbol, three get a note of their own and the last note says
// "referenced 2 more times".
constexpr std::size_t undefined_places_shown = 3;

std::string file_name(const Place& place) {
  return place.member.empty() ? place.file : place.file + "(" + place.member + ")";
}

// Before a problem's words: lld's "a.o:(.text+0x1c): " where the offset is
// known, the reader's "a.o: .text: " for a whole section.
std::string lead(const Place& place) {
  // A problem without a file, such as one made by error() or warning(), gets no prefix at all.
  if (place.file.empty())
    return {};
  if (place.offset)
    return render(place) + ": ";
  if (!place.section.empty())
    return file_name(place) + ": " + place.section + ": ";
  return file_name(place) + ": ";
}

std::string headline(const Problem& problem) {
  switch (problem.kind) {
  case Problem::Kind::other: return lead(problem.place) + problem.what;
  case Problem::Kind::undefined_symbol: return "undefined symbol: " + problem.symbol;
  case Problem::Kind::duplicate_symbol: return "duplicate symbol: " + problem.symbol;
  case Problem::Kind::discarded_section:
    return "relocation refers to a discarded section: " + problem.symbol;
  case Problem::Kind::orphan_section:
    return render(problem.place) + " is being placed in '" + problem.what + "'";
  case Problem::Kind::relocation: {
    std::string text = lead(problem.place) + problem.what;
    // The symbol is empty for an entry that refers to symbol 0, and the sentence then ends after
    // `what`.
    if (!problem.symbol.empty())
      text += (problem.section_symbol ? "; references section '" : "; references '") +
              problem.symbol + "'";
    return text;
  }
  }
  // Every kind above returns, so only a value outside the enumeration gets here.
  return problem.what;
}

std::string note_line(const Note& note) {
  switch (note.kind) {
  case Note::Kind::defined_at: return ">>> defined at " + render(note.place);
  case Note::Kind::defined_in: return ">>> defined in " + render(note.place);
  case Note::Kind::defined_by_defsym: return ">>> defined by --defsym";
  case Note::Kind::defined_by_linker: return ">>> defined by the linker";
  case Note::Kind::referenced_by: return ">>> referenced by " + render(note.place);
  case Note::Kind::referenced_more:
    return ">>> referenced " + std::to_string(note.count) + " more times";
  }
  return {};
}

} // namespace

// An offset is shown only inside a section's parentheses; without a section it is dropped.
std::string render(const Place& place) {
  std::string text = file_name(place);
  if (place.section.empty())
    return text;
  text += ":(" + place.section;
  // Tests whether an offset is present, not its value, so offset 0 still prints as "+0x0".
  if (place.offset)
    text += "+" + hex(*place.offset);
  return text + ")";
}

void render(const Problem& problem, std::vector<std::string>& lines) {
  lines.push_back((problem.severity == Problem::Severity::error ? "error: " : "warning: ") +
                  headline(problem));
  for (const Note& note : problem.notes)
    lines.push_back(note_line(note));
}

// The flag keeps this line single, however many errors follow the limit.
void ProblemSink::tell_stopped() {
  if (told_stopped_)
    return;
  lines_.emplace_back(
      "error: too many errors emitted, stopping now (use --error-limit=0 to see all errors)");
  told_stopped_ = true;
}

// Counts first, then compares: with a limit of 2, errors one and two are kept, the third adds the
// stop line, and later ones only raise the count. A limit of 0 keeps everything.
bool ProblemSink::accept_error() {
  ++errors_;
  if (limit_ == 0 || errors_ <= limit_)
    return true;
  tell_stopped();
  return false;
}

void ProblemSink::report(Problem problem) {
  // The severity test comes first, so a warning neither counts nor is dropped.
  if (problem.severity == Problem::Severity::error && !accept_error())
    return;
  // Rendering must come before the move below, which empties the problem.
  render(problem, lines_);
  problems_.push_back(std::move(problem));
}

void ProblemSink::error(std::string what) {
  report({Problem::Severity::error, Problem::Kind::other, {}, {}, false, std::move(what), {}});
}

void ProblemSink::warning(std::string what) {
  report({Problem::Severity::warning, Problem::Kind::other, {}, {}, false, std::move(what), {}});
}

// Goes into the lines alone: it adds no Problem and does not count towards the limit.
void ProblemSink::message(std::string text) {
  lines_.push_back(std::move(text));
}

void ProblemSink::count_unreported(std::size_t count) {
  errors_ += count;
  if (count != 0 && limit_ != 0 && errors_ > limit_)
    tell_stopped();
}

void ProblemSink::undefined(std::string_view symbol, Place referenced_at) {
  // Each symbol keeps three places at most, whatever refers to it.
  auto [found, added] = undefined_index_.try_emplace(std::string(symbol), undefined_.size());
  // The index stored above is the size before this push, so it names the entry added here.
  if (added)
    undefined_.push_back({std::string(symbol), {}, 0});
  Undefined& entry = undefined_[found->second];
  if (entry.places.size() < undefined_places_shown)
    entry.places.push_back(std::move(referenced_at));
  else
    ++entry.more;
}

// A symbol costs one error of the limit, however many references it has. Names and places are
// moved out of the entries.
void ProblemSink::report_undefined() {
  for (Undefined& entry : undefined_) {
    Problem problem;
    problem.kind = Problem::Kind::undefined_symbol;
    problem.symbol = std::move(entry.name);
    // One more than the places, for the note that counts the rest.
    problem.notes.reserve(entry.places.size() + 1);
    for (Place& place : entry.places)
      problem.notes.push_back({Note::Kind::referenced_by, std::move(place), 0});
    if (entry.more != 0)
      problem.notes.push_back({Note::Kind::referenced_more, {}, entry.more});
    report(std::move(problem));
  }
  // Both go together, since the index holds positions in the vector.
  undefined_.clear();
  undefined_index_.clear();
}

// References still held by undefined() are not included, so report_undefined() has to run first.
// The count also covers errors whose text was dropped.
Diagnostics ProblemSink::finish() && {
  Diagnostics diagnostics;
  diagnostics.lines = std::move(lines_);
  diagnostics.problems = std::move(problems_);
  diagnostics.errors = errors_;
  return diagnostics;
}

} // namespace skarn_elf_link
