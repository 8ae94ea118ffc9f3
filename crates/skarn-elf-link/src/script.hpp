// SPDX-License-Identifier: MIT
// A GNU ld linker script as a tree: the part of the language that board
// scripts use (ENTRY, MEMORY, SECTIONS, PROVIDE, ASSERT, INCLUDE), read by
// parse_script. The tree says what the script wrote; giving it a meaning is
// the layout's work. Every node keeps the place it came from for the
// layout's messages.
#pragma once

#include "script_expression.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace skarn_elf_link::script {

enum class AssignOp : std::uint8_t {
  Set,
  Add,
  Subtract,
  Multiply,
  Divide,
  ShiftLeft,
  ShiftRight,
  And,
  Or
};
enum class AssignKind : std::uint8_t {
  Plain,
  Hidden,        // HIDDEN(sym = expr)
  Provide,       // PROVIDE(sym = expr): defined only when referenced and not defined elsewhere
  ProvideHidden, // PROVIDE_HIDDEN(sym = expr)
};

// `sym op expr;`; symbol "." moves the location counter.
struct Assignment {
  std::string symbol;
  AssignOp op = AssignOp::Set;
  AssignKind kind = AssignKind::Plain;
  Expr value;
  Location where;

  [[nodiscard]] bool moves_dot() const { return symbol == "."; }
};

// ASSERT(expr, "message").
struct Assertion {
  Expr condition;
  std::string message;
  Location where;
};

// How the sections a pattern matches are ordered; nested sorts name both keys.
enum class Sort : std::uint8_t {
  Unsorted,
  None,          // SORT_NONE: not even by --sort-section
  Name,          // SORT, SORT_BY_NAME, SORT_BY_NAME(SORT_BY_NAME)
  Alignment,     // SORT_BY_ALIGNMENT, and nested in itself
  NameAlignment, // SORT_BY_NAME(SORT_BY_ALIGNMENT(...))
  AlignmentName, // SORT_BY_ALIGNMENT(SORT_BY_NAME(...))
  InitPriority,  // SORT_BY_INIT_PRIORITY: .init_array.N / .ctors.N by priority
};

// One section pattern of an input section description: `.text.*`, with the
// files excluded for it alone (`EXCLUDE_FILE(*crtend.o) .ctors`). "COMMON"
// stands for the common symbols, as in GNU ld.
struct SectionPattern {
  std::string pattern;
  std::vector<std::string> exclude_files;
  Sort sort = Sort::Unsorted;
};

// `FILEPATTERN(SECTIONPATTERN ...)`, maybe in KEEP(...). The file pattern
// may name archive members: see file_matches.
struct InputSection {
  std::string file;                       // "*" for every file
  std::vector<std::string> exclude_files; // EXCLUDE_FILE before the file pattern
  bool sort_files = false;                // SORT(filepattern)(...)
  bool keep = false;
  bool every_section = false; // a file pattern with no list: all of its sections
  std::vector<SectionPattern> sections;
  Location where;
};

enum class DataSize : std::uint8_t { Byte = 1, Short = 2, Long = 4, Quad = 8, Squad = 9 };

// BYTE(expr), SHORT, LONG, QUAD, SQUAD: the value stored at `.`.
struct Data {
  DataSize size = DataSize::Byte;
  Expr value;
  Location where;

  [[nodiscard]] std::size_t bytes() const {
    return size == DataSize::Squad ? 8 : std::size_t(size);
  }
};

// FILL(expr): the pattern for the gaps from here on (see fill_pattern).
struct Fill {
  Expr pattern;
  Location where;
};

using SectionItem = std::variant<Assignment, InputSection, Data, Fill, Assertion>;

enum class OutputType : std::uint8_t { Normal, NoLoad };

// NAME [ADDRESS] [(NOLOAD)] : [AT(lma)] [ALIGN(n)] [SUBALIGN(n)] { ... }
//   [> REGION] [AT> REGION] [=FILL]
struct OutputSection {
  std::string name; // "/DISCARD/" discards what it matches
  std::optional<Expr> address;
  OutputType type = OutputType::Normal;
  std::optional<Expr> load_address; // AT(lma)
  std::optional<Expr> align;        // ALIGN(n) after the colon
  std::optional<Expr> subalign;     // SUBALIGN(n)
  std::vector<SectionItem> items;
  std::string region;       // > REGION; empty when not given
  std::string load_region;  // AT> REGION; empty when not given
  std::optional<Expr> fill; // =FILL
  Location where;

  [[nodiscard]] bool discards() const { return name == "/DISCARD/"; }
};

// What SECTIONS holds, and the assignments and ASSERTs outside it, in the
// order of the script.
using Statement = std::variant<Assignment, Assertion, OutputSection>;

// Memory region attributes, GNU ld's letters: r w x a, and i or l.
enum RegionFlag : std::uint8_t {
  region_read = 1,
  region_write = 2,
  region_execute = 4,
  region_allocate = 8,
  region_load = 16, // i, l: initialized
};

// NAME (attrs) : ORIGIN = expr, LENGTH = expr. `flags` are the attributes
// before any '!', `not_flags` those after one.
struct MemoryRegion {
  std::string name;
  std::uint8_t flags = 0;
  std::uint8_t not_flags = 0;
  Expr origin;
  Expr length;
  Location where;
};

// Commands recorded for the caller to honour or ignore: OUTPUT_FORMAT,
// OUTPUT_ARCH, TARGET, SEARCH_DIR and OUTPUT, with their arguments.
struct Directive {
  std::string command;
  std::vector<std::string> arguments;
  Location where;
};

struct Script {
  std::vector<Directive> directives;
  std::optional<std::string> entry; // the last ENTRY, as GNU ld takes it
  Location entry_where;
  std::vector<MemoryRegion> regions;
  std::vector<Statement> statements;
  bool has_sections = false; // a SECTIONS command was given, even an empty one
};

// A file an INCLUDE names, as the caller found it (in the -L folders): the
// name for messages and cycle detection, and its text.
struct ScriptFile {
  std::string name;
  std::string text;
};
// Finds and reads the file `INCLUDE name` names; a failure is a message
// ("cannot find linker script foo.ld") that the parser places at the INCLUDE.
using IncludeReader = std::function<std::expected<ScriptFile, std::string>(std::string_view name)>;

inline constexpr std::size_t max_include_depth = 16;
inline constexpr std::size_t max_included_bytes = std::size_t{64} << 20;
inline constexpr std::size_t max_includes = 1024;

// Reads a script. The first error ends the reading and is the result, as
// "board.ld:14:22: expected ')' after section pattern"; a command of GNU ld's
// that is not read here (PHDRS, OVERLAY, VERSION, INSERT, INPUT, GROUP, ...)
// is refused as "board.ld:3:1: PHDRS is not supported". INCLUDE reads the
// named file through `include` (none: every INCLUDE is refused) where it
// stands, at most max_include_depth deep, never into a file being read, and
// at most max_includes files and max_included_bytes in all. Cost linear in the bytes read; no
// input makes it recurse without bound (expressions nest at most
// max_expression_depth deep).
[[nodiscard]] std::expected<Script, std::string>
parse_script(std::string_view name, std::string_view text, const IncludeReader& include = {});

// The script in its own syntax, one statement a line, expressions fully
// parenthesized, names quoted where they would not read back: the directives,
// ENTRY, one MEMORY, then the statements (in one SECTIONS when the script had
// one). Parsing the dump gives the same dump.
[[nodiscard]] std::string dump(const Script& script);

// Whether `text` matches the glob `pattern`, as fnmatch without flags: `*`
// any run (slashes included), `?` one character, `[a-z0-9_]` and `[!x]` or
// `[^x]` a set, `\c` the character c. Time O(|pattern| * |text|) at worst.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// Whether an input section description's file pattern matches a file, as
// GNU ld matches them: "archive:member" matches a member of an archive
// ("libc.a:memcpy.o", "*libc.a:*", "libc.a:" for every member), ":file.o" a
// file that is in no archive, and a pattern without ':' the file's name or
// the member's. `archive` is empty for a file that is in no archive; a
// member's `file` is its name in the archive.
[[nodiscard]] bool file_matches(std::string_view pattern, std::string_view file,
                                std::string_view archive) noexcept;

} // namespace skarn_elf_link::script
