// SPDX-License-Identifier: MIT
// Problems of a link as values, rendered once, in lld's shape, by one sink
// that counts errors for --error-limit and groups undefined references per
// symbol across files. Passes fill a Problem's fields; only render() words them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace skarn_elf_link {

struct Diagnostics;

// Where in the inputs something lies; what does not apply stays empty.
struct Place {
  std::string file{};                    // as given: "a.o", or the archive "libc.a"
  std::string member{};                  // in the archive: "memcpy.o"; empty for an object
  std::string section{};                 // as the file labels it: ".text", "section 3"
  std::optional<std::uint64_t> offset{}; // in the section; nothing: the section as a whole
  friend bool operator==(const Place&, const Place&) = default;
};

// A line under a problem: ">>> defined at a.o:(.text+0x0)".
struct Note {
  enum class Kind : std::uint8_t {
    defined_at,        // `place`
    defined_in,        // `place`, a file
    defined_by_defsym, // --defsym
    defined_by_linker, // __start_, _end and the like
    referenced_by,     // `place`
    referenced_more,   // `count` more references than the notes name
  };
  Kind kind = Kind::defined_at;
  Place place{};
  std::size_t count = 0;
  friend bool operator==(const Note&, const Note&) = default;
};

struct Problem {
  enum class Severity : std::uint8_t { error, warning };
  // The shape of its words. A symbol's problem names its places in the notes.
  enum class Kind : std::uint8_t {
    other,             // "<place>: <what>"
    undefined_symbol,  // "undefined symbol: <symbol>"
    duplicate_symbol,  // "duplicate symbol: <symbol>"
    discarded_section, // "relocation refers to a discarded section: <symbol>"
    relocation,        // "<place>: <what>; references '<symbol>'", or none
    orphan_section,    // "<place> is being placed in '<what>'", the output section
  };
  Severity severity = Severity::error;
  Kind kind = Kind::other;
  Place place{};
  std::string symbol{};
  bool section_symbol = false; // `symbol` is a section's name (STT_SECTION)
  std::string what{};
  std::vector<Note> notes{};
  friend bool operator==(const Problem&, const Problem&) = default;
};

// "a.o:(.text+0x1c)", "libc.a(memcpy.o):(.text)", "a.o": as lld names a place.
[[nodiscard]] std::string render(const Place& place);
// "error: <text>", then one line per note, without the program's name.
void render(const Problem& problem, std::vector<std::string>& lines);

class ProblemSink {
public:
  explicit ProblemSink(std::size_t error_limit) : limit_(error_limit) {}

  // Errors past the limit are counted and dropped; warnings are all kept.
  void report(Problem problem);
  // A problem that is only words.
  void error(std::string what);
  void warning(std::string what);
  // A line that is neither, such as --print-gc-sections' "removing unused section ...".
  void message(std::string text);
  // One reference to a symbol nothing defines; the references to one symbol
  // become one error, naming the first three places and counting the rest.
  void undefined(std::string_view symbol, Place referenced_at);
  // Errors found and not kept (each place keeps at most the limit).
  void count_unreported(std::size_t count);
  // Reports the undefined symbols collected so far, each as one error, in
  // the order they were first referenced.
  void report_undefined();

  [[nodiscard]] std::size_t errors() const noexcept { return errors_; }
  [[nodiscard]] bool stopped() const noexcept { return limit_ != 0 && errors_ >= limit_; }
  [[nodiscard]] Diagnostics finish() &&;

private:
  struct Undefined {
    std::string name;
    std::vector<Place> places; // the first three
    std::size_t more = 0;
  };
  bool accept_error();
  void tell_stopped();

  std::size_t limit_;
  std::size_t errors_ = 0;
  bool told_stopped_ = false;
  std::vector<std::string> lines_;
  std::vector<Problem> problems_;
  std::vector<Undefined> undefined_;
  std::unordered_map<std::string, std::size_t> undefined_index_;
};

} // namespace skarn_elf_link
