// SPDX-License-Identifier: MIT
// A whole link: objects and archives in, an executable (and its map) out.
// Every input is read, every symbol resolved and every relocation checked
// before anything is handed back, so that a failed link writes nothing.
#pragma once

#include "output.hpp"
#include "problems.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn_elf_link {

namespace script {
struct Script;
}

// What --orphan-handling does with an input section the script does not name.
enum class OrphanHandling : std::uint8_t { place, warn, error, discard };

// The e_machine of Vortan objects, as `image` takes them.
inline constexpr std::uint16_t vortan_machine = 0x8245;

// One input on the command line, in command-line order.
struct InputArgument {
  std::string path;           // as given (a -l NAME already found in the -L folders)
  bool whole_archive = false; // between --whole-archive and --no-whole-archive
};

struct SectionStart {
  std::string name; // an output section: -Ttext is ".text"
  std::uint64_t address = 0;
};

// --defsym SYM=EXPR: a number, a symbol, or a symbol plus or minus a number.
struct SymbolDefinition {
  std::string name;
  std::string symbol;      // empty: a plain number
  std::int64_t addend = 0; // the number, or what is added to the symbol
};

// A file that the caller will write over (the output, the map) and that is
// there already: an input that is this file is refused, as ld refuses it
// ("input file 'a.o' is the same as output file").
struct ReplacedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string role; // "output file", "map file"
};

struct LinkOptions {
  std::vector<InputArgument> inputs;
  std::vector<ReplacedFile> replaced;
  std::uint32_t base = 0;
  std::vector<SectionStart> section_starts;
  std::optional<std::string> entry;          // -e: a symbol or a number; default _start
  std::vector<std::string> undefined;        // -u
  std::vector<SymbolDefinition> definitions; // --defsym
  bool gc_sections = false;
  bool print_gc_sections = false;
  bool strip_all = false;
  bool want_map = false;
  std::size_t error_limit = 20;                          // 0: every error
  unsigned threads = 0;                                  // 0: every core
  std::optional<std::uint16_t> machine = vortan_machine; // nothing: any
  // -T: the script's layout in place of the default one.
  std::shared_ptr<const script::Script> script;
  OrphanHandling orphan_handling = OrphanHandling::place;
  bool print_memory_usage = false;
};

// What the link has to say, already rendered in lld's shape, one string per
// line, without the program's name in front:
//   "error: undefined symbol: memcpy", ">>> referenced by a.o:(.text+0x1c)"
//   "warning: cannot find entry symbol _start; defaulting to 0x1000"
// `problems` holds the same warnings and errors as values, in the same
// order, for a caller that reads their fields rather than their words; the
// lines alone say when the error limit stopped the reporting.
// `errors` counts every error found, reported or not.
// `phases` says how long each pass took, in seconds, in the order they ran:
// "read", "resolve", "gc", "layout", "relocate", "hand out".
// `report` is what the link prints on standard output (--print-memory-usage's
// table), whether or not it succeeded.
struct Diagnostics {
  std::vector<std::string> lines;
  std::vector<Problem> problems;
  std::size_t errors = 0;
  std::vector<std::pair<std::string_view, double>> phases;
  std::vector<std::string> report;
};

// A successful link. The executable's bytes, names and the map stay valid as
// long as this object lives.
class LinkResult {
public:
  LinkResult();
  LinkResult(LinkResult&&) noexcept;
  LinkResult& operator=(LinkResult&&) noexcept;
  ~LinkResult();

  [[nodiscard]] const Executable& executable() const noexcept;
  [[nodiscard]] const LinkMap& map() const noexcept;

  struct State;
  explicit LinkResult(std::unique_ptr<State> state) noexcept;

private:
  std::unique_ptr<State> state_;
};

// Links `options.inputs`. Diagnostics (warnings, and errors up to the limit)
// go to `diagnostics` in both cases; the result is there only when no error
// was found.
[[nodiscard]] std::optional<LinkResult> link(const LinkOptions& options, Diagnostics& diagnostics);

} // namespace skarn_elf_link
