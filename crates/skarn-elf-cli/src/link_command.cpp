// SPDX-License-Identifier: MIT
#include "link_command.hpp"

#include "parallel.hpp"
#include "script.hpp"

#include "diagnostics.hpp"
#include "file_io.hpp"
#include "numbers.hpp"
#include "outcome.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace skarn_elf_cli {

namespace {

// Carries out the link command from raw arguments to exit status. run_link expands response files
// into one flat list, and parse_link_arguments matches each option against the table of OptionRow
// and lets the row's handler fill the LinkCommand inside a Parser. Libraries, the linker script
// and the output paths are then resolved, in that order, before the link itself runs. Failures
// travel back as strings in std::expected, and run_link prints them through LinkStreams and picks
// the exit status. Outputs are written only after a link without errors, each prepared in full
// before one is put in place.
constexpr std::string_view program = "skarn-elf";

// ---------------------------------------------------------------------------
// Response files

bool is_space(char c) noexcept {
  // Independent of the locale and defined for negative char values, which std::isspace is not.
  // Response files and --defsym expressions share this notion of a space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The least that one response file adds to Expansion::bytes_read: an empty file counts as 4096 and
// a file of 5000 bytes as 5000.
constexpr std::size_t response_file_charge = 4096;

// One instance is shared by the whole recursion of expand_into, so the arguments come out in a
// single flat list and the limit holds for all files together, not for each one.
struct Expansion {
  std::vector<std::string> arguments;
  // The sum of what the files were charged, which for small files is more than was read. While
  // expansion goes on it is at most stream_limit.
  std::size_t bytes_read = 0;
};

// Walks the arguments depth first and puts the contents of @FILE exactly where @FILE stood. That
// order matters, because --whole-archive and repeated options depend on position. On an error the
// expansion is left partly filled, and expand_response_files discards it.
std::expected<void, std::string>
expand_into(Expansion& expansion, std::span<const std::string> arguments, std::size_t depth) {
  for (const std::string& argument : arguments) {
    // A lone "@" names no file and passes through as an ordinary argument, as does an empty
    // string; the size test also keeps front() away from an empty string.
    if (argument.size() < 2 || argument.front() != '@') {
      expansion.arguments.push_back(argument);
      continue;
    }
    const std::string path = argument.substr(1);
    // Tested before the file is read, so a file that names itself ends here with a message instead
    // of recursing without end. Depth counts the files that are open around this argument and
    // starts at 0.
    if (depth == response_file_depth)
      return std::unexpected("response files nest more than " +
                             std::to_string(response_file_depth) + " deep at @" + path +
                             " (does one name itself?)");
    // The file may use only what is left of the common limit. The subtraction cannot wrap, since
    // an earlier file that took bytes_read over stream_limit has already ended the expansion.
    auto contents = read_file(path, 0, stream_limit - expansion.bytes_read);
    if (!contents)
      return std::unexpected("response file " + path + ": " + describe(contents.error()));
    // One bound on all that is read, each file counted as a page at least, so
    // that files naming others many times over (empty ones too) cannot make
    // the expansion cost more than reading stream_limit bytes.
    expansion.bytes_read += std::max(contents->bytes.size(), response_file_charge);
    if (expansion.bytes_read > stream_limit)
      return std::unexpected("response files hold more than " + hex(stream_limit) +
                             " bytes in all, at @" + path);
    const std::string_view text(reinterpret_cast<const char*>(contents->bytes.data()),
                                contents->bytes.size());
    auto split = split_response_file(text);
    if (!split)
      return std::unexpected("response file " + path + ": " + split.error());
    if (auto nested = expand_into(expansion, *split, depth + 1); !nested)
      return nested;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Options

struct Parser {
  // Filled by the handlers and moved out to the caller at the end. The two flags below matter only
  // while parsing.
  LinkCommand command;
  // The current --whole-archive state. add_input and add_library copy it into each input as it is
  // added, so a later change does not touch the inputs before it.
  bool whole_archive = false;
  bool in_group = false;
};

// An option's value as the user gave it, and how they spelled the option.
struct Given {
  std::string option; // "-Ttext", "--entry"
  // Borrowed from the argument strings that parse_link_arguments was given; a handler that keeps
  // the text copies it into a std::string.
  std::string_view value;
};

using Outcome = std::expected<void, std::string>;
using Handler = Outcome (*)(Parser&, const Given&);

// One row per option. `names` are ld's, space-separated, without dashes: a
// one-character name is a short option (-oFILE, -o FILE), a longer one takes
// one dash or two and its value after '=' or as the next argument, except
// that one beginning with 'o' needs two dashes (-oformat is -o format, as in
// ld). `value` names the value in messages and help; empty: the option takes
// none. Rows without `help` are spellings the help leaves out.
struct OptionRow {
  std::string_view names;
  std::string_view value;
  // Called once the value is settled: an option that takes a value never sees an empty one here,
  // and an option that takes none gets an empty view.
  Handler handler;
  std::string_view help;
};

std::string quoted(std::string_view option, std::string_view value) {
  return std::string(option) + " '" + std::string(value) + "'";
}

// The message names the option as it was spelled and the highest value allowed, so callers can
// pass it on unchanged or, like set_machine, add another choice to its end.
std::expected<std::uint64_t, std::string> number_value(const Given& given, std::uint64_t highest) {
  if (const auto number = parse_number(given.value, highest))
    return *number;
  return std::unexpected(quoted(given.option, given.value) +
                         " is not a number in decimal or 0x hex up to " + hex(highest));
}

// ld reads the address of -Ttext and --section-start in hex, with or
// without 0x: -Ttext 1000 is 0x1000 there, and so it is here.
std::expected<std::uint32_t, std::string> address_value(std::string_view option,
                                                        std::string_view text) {
  std::string_view digits = text;
  // std::from_chars does not accept a 0x prefix, so it is removed first. A bare "0x" is too short
  // to be stripped and then fails, because parsing stops at the x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  // Parsed in 64 bits so that 100000000 is read in full and then refused by the range check below;
  // a number too long even for 64 bits comes back as an error status.
  std::uint64_t value = 0;
  const char* const first = std::to_address(digits.begin());
  const char* const end = std::to_address(digits.end());
  const auto [stop, status] = std::from_chars(first, end, value, 16);
  // stop != end refuses trailing text such as "10zz", where from_chars would be content with 10.
  // With these checks passed, "1000" and "0x1000" both give 4096.
  if (digits.empty() || status != std::errc{} || stop != end ||
      value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(quoted(option, text) +
                           " is not an address in hex (0x optional, as in ld) up to 0xffffffff");
  return static_cast<std::uint32_t>(value);
}

// The last placement of a section wins, as in ld.
void place_section(Parser& parser, std::string name, std::uint32_t address) {
  // Holds at most one entry for each name. A repeated name changes the address in place, so the
  // entry keeps the position of its first mention.
  auto& starts = parser.command.options.section_starts;
  const auto found = std::ranges::find(starts, name, &skarn_elf_link::SectionStart::name);
  if (found != starts.end())
    found->address = address;
  else
    starts.push_back({std::move(name), address});
}

// The common end of -Ttext, -Tdata, -Tbss and --section-start: they differ only in where the
// section name comes from, and all of them override each other when they name the same section.
Outcome section_start_at(Parser& parser, const Given& given, std::string name) {
  const auto address = address_value(given.option, given.value);
  if (!address)
    return std::unexpected(address.error());
  place_section(parser, std::move(name), *address);
  return {};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The characters of a symbol name in an ld expression without quotes.
bool is_symbol_character(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
         c == '$';
}

// EXPR of --defsym SYM=EXPR: NUMBER, SYMBOL, SYMBOL+NUMBER or SYMBOL-NUMBER,
// spaces allowed around the sign as in ld's expressions.
std::optional<skarn_elf_link::SymbolDefinition> symbol_expression(std::string_view expression) {
  expression = trimmed(expression);
  if (expression.empty())
    return std::nullopt;
  skarn_elf_link::SymbolDefinition definition;
  // A leading digit decides for a number, so a symbol whose name starts with a digit cannot be
  // used here. The symbol stays empty and the addend alone carries the value; the cast keeps all
  // 64 bits.
  if (is_digit(expression.front())) {
    const auto number = parse_number(expression);
    if (!number)
      return std::nullopt;
    definition.addend = static_cast<std::int64_t>(*number);
    return definition;
  }
  // The first sign splits the expression. Without a sign the position is npos, and substr then
  // takes the whole text as the symbol.
  const std::size_t sign = expression.find_first_of("+-");
  definition.symbol = std::string(trimmed(expression.substr(0, sign)));
  // A leading sign, as in "-5", leaves nothing in front of it and is refused here. So is a name
  // with a space inside, because only the outer spaces were trimmed.
  if (definition.symbol.empty() || !std::ranges::all_of(definition.symbol, is_symbol_character))
    return std::nullopt;
  if (sign == std::string_view::npos)
    return definition;
  const auto number = parse_number(trimmed(expression.substr(sign + 1)));
  if (!number)
    return std::nullopt;
  // Addition modulo 2^64, as the linker adds it.
  const std::uint64_t addend = expression[sign] == '+' ? *number : std::uint64_t{0} - *number;
  // For "foo - 0x10" the unsigned value is 2^64 - 16, which as a signed addend is -16.
  definition.addend = static_cast<std::int64_t>(addend);
  return definition;
}

Outcome define_symbol(Parser& parser, const Given& given) {
  // Only the first '=' separates name from expression. Both sides are trimmed, so "x = 5", given
  // as one argument, defines x as 5.
  const std::size_t equals = given.value.find('=');
  const std::string_view name =
      trimmed(given.value.substr(0, std::min(equals, given.value.size())));
  auto definition = equals == std::string_view::npos
                        ? std::nullopt
                        : symbol_expression(given.value.substr(equals + 1));
  if (name.empty() || !definition)
    return std::unexpected(quoted(given.option, given.value) +
                           " is not SYM=NUMBER, SYM=SYMBOL or SYM=SYMBOL+NUMBER (or -NUMBER)");
  definition->name = std::string(name);
  // Assignments run in order in ld: the last one of a name is the one that holds.
  auto& definitions = parser.command.options.definitions;
  // The earlier definition is removed rather than overwritten, so the new one goes to the end and
  // the list stays in the order of the assignments that hold.
  std::erase_if(definitions, [&](const auto& earlier) { return earlier.name == name; });
  definitions.push_back(std::move(*definition));
  return {};
}

Outcome set_output(Parser& parser, const Given& given) {
  parser.command.output = std::string(given.value);
  return {};
}

Outcome set_format(Parser& parser, const Given& given) {
  if (given.value == "elf")
    parser.command.format = OutputFormat::elf;
  else if (given.value == "binary")
    parser.command.format = OutputFormat::binary;
  else
    return std::unexpected(quoted(given.option, given.value) + " is not elf or binary");
  return {};
}

Outcome set_base(Parser& parser, const Given& given) {
  const auto base = number_value(given, std::numeric_limits<std::uint32_t>::max());
  if (!base)
    return std::unexpected(base.error());
  // The cast loses nothing: number_value was given the highest 32-bit value as its bound.
  parser.command.options.base = static_cast<std::uint32_t>(*base);
  return {};
}

Outcome set_section_start(Parser& parser, const Given& given) {
  const std::size_t equals = given.value.find('=');
  // Position 0 means an empty section name, which is refused like a missing '='. An empty address,
  // as in ".text=", gets past this test and is refused by address_value.
  if (equals == 0 || equals == std::string_view::npos)
    return std::unexpected(quoted(given.option, given.value) + " is not NAME=ADDR");
  // The Given passed on holds only the part after '=', so a bad address is quoted by itself in the
  // message, under the option's own spelling.
  return section_start_at(parser, {given.option, given.value.substr(equals + 1)},
                          std::string(given.value.substr(0, equals)));
}

Outcome set_entry(Parser& parser, const Given& given) {
  parser.command.options.entry = std::string(given.value);
  return {};
}

Outcome add_undefined(Parser& parser, const Given& given) {
  parser.command.options.undefined.emplace_back(given.value);
  return {};
}

Outcome set_map(Parser& parser, const Given& given) {
  parser.command.map = std::string(given.value);
  // The path alone only tells write_outputs where the map goes; this flag asks the link for the
  // map data that write_outputs turns into text.
  parser.command.options.want_map = true;
  return {};
}

Outcome set_script(Parser& parser, const Given& given) {
  parser.command.script = std::string(given.value);
  return {};
}

Outcome set_orphan_handling(Parser& parser, const Given& given) {
  using skarn_elf_link::OrphanHandling;
  constexpr std::array<std::pair<std::string_view, OrphanHandling>, 4> modes{
      {{"place", OrphanHandling::place},
       {"warn", OrphanHandling::warn},
       {"error", OrphanHandling::error},
       {"discard", OrphanHandling::discard}}};
  // Names are compared whole and with their case. A mode added to the array needs its name in the
  // error text below and in the option's help as well.
  for (const auto& [name, mode] : modes)
    if (given.value == name) {
      parser.command.options.orphan_handling = mode;
      return {};
    }
  return std::unexpected(quoted(given.option, given.value) +
                         " is not place, warn, error or discard");
}

Outcome set_error_limit(Parser& parser, const Given& given) {
  // Zero is let through on purpose: it stands for no limit, as the help text says.
  const auto limit = number_value(given, std::numeric_limits<std::size_t>::max());
  if (!limit)
    return std::unexpected(limit.error());
  parser.command.options.error_limit = static_cast<std::size_t>(*limit);
  return {};
}

Outcome set_threads(Parser& parser, const Given& given) {
  const auto threads = parse_number(given.value, std::numeric_limits<unsigned>::max());
  // Zero gets its own refusal here, which number_value does not offer, and the message gives the
  // range in decimal, as thread counts are written.
  if (!threads || *threads == 0)
    return std::unexpected(quoted(given.option, given.value) +
                           " is not a number of threads from 1 to " +
                           std::to_string(std::numeric_limits<unsigned>::max()));
  parser.command.options.threads = static_cast<unsigned>(*threads);
  return {};
}

Outcome set_machine(Parser& parser, const Given& given) {
  if (given.value == "any") {
    // An empty optional stands for accepting every machine. It replaces a number given earlier,
    // just as a later number replaces it.
    parser.command.options.machine = std::nullopt;
    return {};
  }
  const auto machine = number_value(given, std::numeric_limits<std::uint16_t>::max());
  if (!machine)
    return std::unexpected(machine.error() + ", or any");
  parser.command.options.machine = static_cast<std::uint16_t>(*machine);
  return {};
}

Outcome add_library(Parser& parser, const Given& given) {
  // Stored as a name to look up, not as a path: a -L further along the command line counts for
  // this library too, so find_inputs can search only after parsing has ended.
  parser.command.inputs.push_back({std::string(given.value), true, parser.whole_archive});
  return {};
}

Outcome add_library_path(Parser& parser, const Given& given) {
  parser.command.library_paths.emplace_back(given.value);
  return {};
}

// Groups change nothing here, but ld and lld refuse them nested or unopened.
Outcome start_group(Parser& parser, const Given& given) {
  if (parser.in_group)
    return std::unexpected(given.option + " inside a group: groups do not nest");
  parser.in_group = true;
  return {};
}

Outcome end_group(Parser& parser, const Given& given) {
  if (!parser.in_group)
    return std::unexpected(given.option + " without a group to end");
  parser.in_group = false;
  return {};
}

using skarn_elf_link::LinkOptions;

// The member and the value are template arguments, so each instantiation is a plain function that
// fits Handler. An option and its no- form write the same flag, and whichever comes last holds.
template <bool LinkOptions::* flag, bool value> Outcome set_flag(Parser& parser, const Given&) {
  parser.command.options.*flag = value;
  return {};
}

// Changes the Parser, not the LinkCommand: inputs already added keep the value they were given.
template <bool value> Outcome set_whole_archive(Parser& parser, const Given&) {
  parser.whole_archive = value;
  return {};
}

// parse_link_arguments returns as soon as a handler sets something other than a link, so what
// follows --help or --version is not looked at.
template <LinkCommand::Request request> Outcome set_request(Parser& parser, const Given&) {
  parser.command.request = request;
  return {};
}

Outcome set_text(Parser& parser, const Given& given) {
  return section_start_at(parser, given, ".text");
}
Outcome set_data(Parser& parser, const Given& given) {
  return section_start_at(parser, given, ".data");
}
Outcome set_bss(Parser& parser, const Given& given) {
  return section_start_at(parser, given, ".bss");
}

// ld's options are order-sensitive (--whole-archive applies to the archives
// after it, -L to every -l wherever it stands) and have spellings of their
// own (-Map=FILE, -Ttext ADDR, -oFILE, -( ); CLI11 models neither, so the
// link command reads its command line with this table.
constexpr std::array options{
    OptionRow{"o output", "FILE", set_output, "write the output to FILE (required)"},
    OptionRow{"oformat", "elf|binary", set_format,
              "an ELF executable (default), or the flat image objcopy -O binary gives"},
    OptionRow{"base image-base", "ADDR", set_base,
              "the image base: where layout starts and every relocation's base (default 0)"},
    OptionRow{"Ttext", "ADDR", set_text, "place .text at ADDR (hex, as in ld)"},
    OptionRow{"Tdata", "ADDR", set_data, "place .data at ADDR (hex)"},
    OptionRow{"Tbss", "ADDR", set_bss, "place .bss at ADDR (hex)"},
    OptionRow{"section-start", "NAME=ADDR", set_section_start,
              "place output section NAME at ADDR (hex); the sections after it follow it"},
    OptionRow{"e entry", "SYM", set_entry,
              "the entry point: a symbol or a number (default _start)"},
    OptionRow{"u undefined", "SYM", add_undefined,
              "start with SYM undefined: it pulls in an archive member and roots --gc-sections"},
    OptionRow{"defsym", "SYM=EXPR", define_symbol,
              "define SYM as NUMBER, SYMBOL, SYMBOL+NUMBER or SYMBOL-NUMBER"},
    OptionRow{"l library", "NAME", add_library,
              "link libNAME.a (-l:FILE: FILE) from the first -L folder that has it"},
    OptionRow{"L library-path", "DIR", add_library_path,
              "look for -l libraries in DIR; every -L counts, wherever it stands"},
    OptionRow{"gc-sections", "", set_flag<&LinkOptions::gc_sections, true>,
              "drop the input sections that nothing reachable refers to"},
    OptionRow{"no-gc-sections", "", set_flag<&LinkOptions::gc_sections, false>,
              "keep every input section (default)"},
    OptionRow{"print-gc-sections", "", set_flag<&LinkOptions::print_gc_sections, true>,
              "list each section --gc-sections drops, on standard error"},
    OptionRow{"no-print-gc-sections", "", set_flag<&LinkOptions::print_gc_sections, false>, ""},
    OptionRow{"whole-archive", "", set_whole_archive<true>,
              "link every member of the archives that follow"},
    OptionRow{"no-whole-archive", "", set_whole_archive<false>,
              "back to members that something refers to (default)"},
    OptionRow{"( start-group", "", start_group,
              "accepted and needless: archives are searched whatever their order"},
    OptionRow{") end-group", "", end_group, "the end of a group"},
    OptionRow{"map Map", "FILE", set_map, "write a link map to FILE"},
    OptionRow{"T script", "FILE", set_script,
              "lay the output out as GNU ld's linker script FILE says"},
    OptionRow{"orphan-handling", "MODE", set_orphan_handling,
              "sections the script does not name: place (default), warn, error or discard"},
    OptionRow{"print-memory-usage", "", set_flag<&LinkOptions::print_memory_usage, true>,
              "print how much of each memory region the output uses"},
    OptionRow{"s strip-all", "", set_flag<&LinkOptions::strip_all, true>,
              "leave the symbol table out of the ELF output"},
    OptionRow{"error-limit", "N", set_error_limit,
              "stop after N errors (default 20; 0: report every one)"},
    OptionRow{"threads", "N", set_threads, "use N threads (default: every core)"},
    OptionRow{"machine", "N|any", set_machine,
              "take objects whose e_machine is N, or any (default 33349, 0x8245)"},
    OptionRow{"help", "", set_request<LinkCommand::Request::help>, "print this help"},
    OptionRow{"v version", "", set_request<LinkCommand::Request::version>,
              "print the program's version"},
};

// Compares whole words of the space-separated list, so "out" does not match "output". Case counts,
// which keeps -T and its script apart from -Ttext, and -l apart from -L.
bool row_has_name(const OptionRow& row, std::string_view name) {
  std::string_view names = row.names;
  while (!names.empty()) {
    const std::size_t space = names.find(' ');
    if (names.substr(0, space) == name)
      return true;
    // After the last word there is no space left, so the rest is dropped whole and the loop ends;
    // otherwise the word goes together with its one space.
    names.remove_prefix(space == std::string_view::npos ? names.size() : space + 1);
  }
  return false;
}

// The first row with the name wins, so a name must appear in one row only. The pointer refers to
// the constant table and stays valid for the whole run.
const OptionRow* find_row(std::string_view name) {
  for (const OptionRow& row : options)
    if (row_has_name(row, name))
      return &row;
  return nullptr;
}

// An option argument taken apart: its row, how it was spelled, and the
// value joined to it (-oFILE, --map=FILE), if any.
struct Match {
  const OptionRow* row = nullptr;
  std::string option;
  // Absent and empty differ: "--map" has no joined value and takes the next argument, while
  // "--map=" has an empty one and is refused.
  std::optional<std::string_view> joined;
};

// Names shorter than two characters are turned away, which makes "--o" an unknown option and sends
// "-o" on to the short form in match_option.
std::optional<Match> match_long(std::string_view dashes, std::string_view body) {
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  if (name.size() < 2)
    return std::nullopt;
  const OptionRow* row = find_row(name);
  if (row == nullptr)
    return std::nullopt;
  std::optional<std::string_view> joined;
  if (equals != std::string_view::npos)
    joined = body.substr(equals + 1);
  return Match{row, std::string(dashes) + std::string(name), joined};
}

// Expects an argument of at least two characters that starts with '-', other than "--", as
// parse_link_arguments ensures. With one dash the long names are tried first: "-Ttext" finds its
// own row instead of -T with the file "text", while "-Tmy.ld" matches no long name and becomes -T
// with "my.ld".
std::optional<Match> match_option(std::string_view argument) {
  if (argument.starts_with("--"))
    return match_long("--", argument.substr(2));
  const std::string_view body = argument.substr(1);
  // Without this exception "-oformat" would be taken for the long option, and an output file named
  // "format" could not be written joined to -o.
  if (!body.starts_with('o'))
    if (auto long_option = match_long("-", body))
      return long_option;
  const OptionRow* row = find_row(body.substr(0, 1));
  if (row == nullptr)
    return std::nullopt;
  Match match{row, "-" + std::string(body.substr(0, 1)), std::nullopt};
  if (body.size() > 1) {
    if (row->value.empty())
      return std::nullopt; // -sx is no option of ld's
    match.joined = body.substr(1);
  }
  return match;
}

void add_input(Parser& parser, std::string_view path) {
  parser.command.inputs.push_back({std::string(path), false, parser.whole_archive});
}

// Follows symbolic links, so a link to a file counts as that file. Folders do not count, and a
// path that cannot be looked up for whatever reason is treated as absent, which lets a search go
// on to the next place.
bool is_file_there(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// An empty folder would give a path from the root, but the parser refuses an empty -L value, so
// that case does not arise from the command line.
std::string in_folder(const std::string& folder, const std::string& file) {
  return folder.ends_with('/') ? folder + file : folder + "/" + file;
}

} // namespace

// Reads one character at a time with two pieces of state: the open quote, if there is one, and
// whether an argument has begun. Quoted and unquoted parts that touch form one argument, so a"b
// c"d becomes "ab cd".
std::expected<std::vector<std::string>, std::string> split_response_file(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("holds a NUL byte, which no argument can");
  std::vector<std::string> arguments;
  std::string argument;
  // Kept apart from the text itself so that a pair of quotes with nothing between them yields an
  // empty argument instead of vanishing.
  bool in_argument = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested before the quotes, so a backslash takes the next character literally inside both
    // kinds of quotes as well as outside. A backslash at the very end has nothing to escape and is
    // kept as an ordinary character.
    if (c == '\\' && i + 1 < text.size()) {
      argument.push_back(text[++i]);
      in_argument = true;
    } else if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        argument.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_argument = true;
    } else if (is_space(c)) {
      // A run of spaces, or spaces at the start, ends no argument and so adds none.
      if (in_argument)
        arguments.push_back(std::move(argument));
      // A moved-from string has an unspecified value, so it is cleared before the next argument is
      // collected in it.
      argument.clear();
      in_argument = false;
    } else {
      argument.push_back(c);
      in_argument = true;
    }
  }
  if (quote != 0)
    return std::unexpected(std::string("ends inside ") + (quote == '"' ? "\"...\"" : "'...'") +
                           ": the file was cut short or a quote is unmatched");
  // The last argument needs no space or newline after it.
  if (in_argument)
    arguments.push_back(std::move(argument));
  return arguments;
}

std::expected<std::vector<std::string>, std::string>
expand_response_files(std::span<const std::string> arguments) {
  Expansion expansion;
  if (auto expanded = expand_into(expansion, arguments, 0); !expanded)
    return std::unexpected(expanded.error());
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // list would be copied.
  return std::move(expansion.arguments);
}

// Goes through the arguments once, and an argument that serves as the value of the option before
// it is consumed with that option. The checks for inputs and an output come last, since these may
// stand anywhere on the line and are not needed for --help or --version.
std::expected<LinkCommand, std::string>
parse_link_arguments(std::span<const std::string> arguments) {
  Parser parser;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" and an empty string both count as inputs; the empty one is refused after the
    // loop. After "--" even names that begin with a dash are inputs.
    if (options_ended || argument.size() < 2 || argument.front() != '-') {
      add_input(parser, argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    auto match = match_option(argument);
    if (!match)
      return std::unexpected("unknown option '" + argument + "'");
    const OptionRow& row = *match->row;
    std::string_view value;
    if (row.value.empty()) {
      if (match->joined)
        return std::unexpected(match->option + " takes no value");
    } else if (match->joined) {
      value = *match->joined;
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like, so "-o -x" names an output file "-x".
      // Advancing i keeps it from being read again as an option or input.
      value = arguments[++i];
    } else {
      return std::unexpected(match->option + " needs " + std::string(row.value));
    }
    // Covers both ways to give nothing: "--map=" and an empty argument after "--map".
    if (!row.value.empty() && value.empty())
      return std::unexpected("empty value for " + match->option);
    if (auto handled = row.handler(parser, {match->option, value}); !handled)
      return std::unexpected(handled.error());
    // Checked right after each handler, so "link --help" succeeds although it names no input or
    // output. An error in an option before it is still reported.
    if (parser.command.request != LinkCommand::Request::link)
      return std::move(parser.command);
  }
  LinkCommand& command = parser.command;
  if (command.inputs.empty())
    return std::unexpected("no input files");
  if (std::ranges::any_of(command.inputs, [](const auto& input) { return input.text.empty(); }))
    return std::unexpected("empty input file name");
  if (command.output.empty())
    return std::unexpected("no output file: give -o FILE");
  return std::move(command);
}

// Keeps the inputs in command-line order and collects every library that cannot be found, so that
// one run reports them all. Plain paths pass through without a look at the disk.
std::expected<std::vector<skarn_elf_link::InputArgument>, std::vector<std::string>>
find_inputs(const LinkCommand& command) {
  std::vector<skarn_elf_link::InputArgument> inputs;
  std::vector<std::string> missing;
  for (const CommandInput& input : command.inputs) {
    if (!input.library) {
      inputs.push_back({input.text, input.whole_archive});
      continue;
    }
    // "foo" becomes "libfoo.a", while ":foo.o" becomes "foo.o", used as it stands.
    const std::string file =
        input.text.starts_with(':') ? input.text.substr(1) : "lib" + input.text + ".a";
    // The folders are tried in the order of the -L options and the first that holds the file wins.
    const auto folder = std::ranges::find_if(command.library_paths, [&](const std::string& path) {
      return is_file_there(in_folder(path, file));
    });
    if (folder == command.library_paths.end())
      missing.push_back("unable to find library -l" + input.text);
    else
      inputs.push_back({in_folder(*folder, file), input.whole_archive});
  }
  if (!missing.empty())
    return std::unexpected(std::move(missing));
  return inputs;
}

// Built from the same table that the parser uses, so a new row with a help text shows up here by
// itself.
std::string link_help() {
  std::string text = "Usage: skarn-elf link [OPTIONS] INPUT... -o OUTPUT\n\n"
                     "Links Vortan relocatable objects and ar archives into an executable, "
                     "with GNU ld's options.\n"
                     "INPUT is an object, an archive, -l NAME, or @FILE: more arguments, read "
                     "from FILE.\n\nOptions:\n";
  for (const OptionRow& row : options) {
    if (row.help.empty())
      continue;
    std::string spellings;
    std::string_view names = row.names;
    while (!names.empty()) {
      const std::size_t space = names.find(' ');
      const std::string_view name = names.substr(0, space);
      names.remove_prefix(space == std::string_view::npos ? names.size() : space + 1);
      if (!spellings.empty())
        spellings += ", ";
      // ld writes its capitalised options (-Map, -Ttext) with one dash.
      const bool one_dash = name.size() == 1 || (name.front() >= 'A' && name.front() <= 'Z');
      spellings += (one_dash ? "-" : "--") + std::string(name);
      if (!row.value.empty())
        spellings += " " + std::string(row.value);
    }
    text += "  " + spellings;
    // The help text starts in column 32: two spaces, then the spellings padded to 30. "-o FILE,
    // --output FILE" has 22 characters and gets 8 spaces; spellings of 30 or more leave no gap, so
    // their help goes on a line of its own.
    text += spellings.size() < 30 ? std::string(30 - spellings.size(), ' ')
                                  : "\n" + std::string(32, ' ');
    text += std::string(row.help) + "\n";
  }
  text += "\nLong options take one dash or two (two for those beginning with 'o'), and a value "
          "after '=' or as the next argument.\nNumbers are decimal or 0x hex; addresses of -T and "
          "--section-start are hex, 0x optional.\nExit status: 0 linked, 1 link failed (nothing "
          "written), 2 usage error.\n";
  return text;
}

namespace {

// One line for standard error: the program's name in front, except on the
// ">>> " lines that go on the line before them, as lld prints them; input
// bytes escaped, so that one message stays one line.
std::string error_line(std::string_view line) {
  std::string text;
  if (!line.starts_with(">>> "))
    text.append(program).append(": ");
  // Only the message goes through the escaping; the program name and the final newline are added
  // outside it, so the newline stays a real one.
  append_printable(text, line);
  text.push_back('\n');
  return text;
}

ExitStatus usage_error(const LinkStreams& streams, const std::string& message) {
  streams.error(error_line(message + "; see '" + std::string(program) + " link --help'"));
  return ExitStatus::usage;
}

// The permission bits a new file is created with, as open(2) would give them.
mode_t less_umask(mode_t mode) {
  // umask(2) gives the old mask only in exchange for a new one, so it is set to 0 and put back at
  // once. The mask belongs to the whole process. With a mask of 022, 0777 becomes 0755 and 0666
  // becomes 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// A view without a copy: the text must outlive its use, so a temporary string may not be passed
// and the result kept.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Refuses, before the link runs, outputs that it could never write; those
// that are there already are handed to the link, which refuses an input that
// is one of them, as ld does, from the stat that it makes of every input.
bool outputs_are_writable(LinkCommand& command, const std::vector<std::string>& outputs,
                          std::string& errors) {
  for (const std::string& output : outputs) {
    if (auto replaceable = check_not_special_file(output); !replaceable) {
      errors += error_line("error: " + output + ": " + describe(replaceable.error()));
      return false;
    }
    struct stat target{};
    // An output that does not exist yet replaces nothing and cannot be one of the inputs.
    if (::stat(output.c_str(), &target) != 0)
      continue;
    if (freed_after_exit_when_replaced(target))
      free_replaced_files_after_exit();
    // Device and inode identify the file itself, so an input is recognised even when it is named
    // by another path or a hard link. run_link has already refused an output and a map that are
    // one file, so the label is not ambiguous.
    command.options.replaced.push_back({static_cast<std::uint64_t>(target.st_dev),
                                        static_cast<std::uint64_t>(target.st_ino),
                                        output == command.output ? "output file" : "map file"});
  }
  return true;
}

// The output and the map are both written to their temporaries before either
// is renamed into place, so that a failure changes neither.
bool write_outputs(const LinkCommand& command, const skarn_elf_link::LinkResult& result,
                   std::string& errors) {
  const skarn_elf_link::Executable& executable = result.executable();
  // ld makes both an executable and a flat binary executable files.
  const mode_t output_mode = less_umask(0777);
  // Built in memory for a flat image only; for ELF it stays empty, because write_elf writes to the
  // file descriptor directly.
  const std::vector<std::uint8_t> binary = command.format == OutputFormat::binary
                                               ? skarn_elf_link::write_binary(executable)
                                               : std::vector<std::uint8_t>{};
  auto output =
      command.format == OutputFormat::binary
          ? prepare_replacement(command.output, binary, output_mode)
          : prepare_replacement(command.output, output_mode,
                                [&](int fd) -> std::expected<void, skarn_elf::ElfError> {
                                  // The linker reports a plain string, which is wrapped in an
                                  // ElfError so that both branches of the conditional give one
                                  // type.
                                  auto written = skarn_elf_link::write_elf(executable, fd);
                                  if (!written)
                                    return std::unexpected(
                                        skarn_elf::ElfError::Tool{std::move(written.error())});
                                  return {};
                                });
  if (!output) {
    errors += error_line("error: " + command.output + ": " + describe(output.error()));
    return false;
  }
  std::vector<PreparedFile> files;
  // The output goes in first and the map second. The message for a failed commit relies on this:
  // an index above 0 means that the output is already in place.
  files.push_back(std::move(*output));
  if (const std::optional<std::string>& map_path = command.map) {
    const std::string text = skarn_elf_link::map_text(executable, result.map());
    auto map = prepare_replacement(*map_path, as_bytes(text), less_umask(0666));
    if (!map) {
      errors += error_line("error: " + *map_path + ": " + describe(map.error()));
      // Nothing has been committed at this point, so the prepared output is dropped with the
      // vector and the existing files stay as they were.
      return false;
    }
    files.push_back(std::move(*map));
  }
  if (auto committed = commit_all(files); !committed) {
    const std::size_t failed = committed.error().index;
    std::string line = "error: " + files[failed].path() + ": " + describe(committed.error().error);
    if (failed > 0)
      line += "; the output " + command.output + " was written, the map was not";
    errors += error_line(line);
    return false;
  }
  // The files are in place by now, so data that could not be synced is worth a warning only and
  // the function still returns true.
  for (const PreparedFile& file : files)
    if (const std::optional<skarn_elf::ElfError>& unsynced = file.unsynced())
      errors += error_line("warning: " + file.path() + ": " + describe(*unsynced));
  return true;
}

} // namespace

// Standard output is buffered, so a write that fails, on a full disk for instance, may show only
// when it is flushed. That is why flush returns a result and run_link checks it after printing.
LinkStreams standard_streams() {
  return {
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); },
      [] { return flush_standard_output(); },
  };
}

namespace {

// The program ends right after a link: unmapping thousands of inputs and
// freeing a million sections would cost more than writing the output, so
// the link's memory goes with the process, as lld leaves it. It stays
// reachable, which leak checkers take as it is meant.
void keep_until_exit(skarn_elf_link::LinkResult result) {
  // The vector is allocated once and never deleted, so no destructor runs for it or the results in
  // it when the program exits. The static pointer keeps it reachable.
  static auto* const kept = new std::vector<skarn_elf_link::LinkResult>();
  kept->push_back(std::move(result));
}

} // namespace

// Reads the script named by -T and parses it, fetching the files it includes through a callback
// that searches the -L folders. Needs the library paths complete, so it runs after parsing.
std::expected<std::shared_ptr<const skarn_elf_link::script::Script>, std::string>
read_script(const LinkCommand& command) {
  // Called only when -T named a script; a command without one has nothing to read.
  if (!command.script)
    return std::unexpected(std::string("no linker script named"));
  const std::string& script_path = *command.script;
  const auto text_of = [](const std::string& path) -> std::expected<std::string, std::string> {
    auto read = read_file(path);
    if (!read)
      return std::unexpected(path + ": " + describe(read.error()));
    return std::string(read->bytes.begin(), read->bytes.end());
  };
  auto text = text_of(script_path);
  if (!text)
    return std::unexpected(text.error());
  const auto include =
      [&](std::string_view name) -> std::expected<skarn_elf_link::script::ScriptFile, std::string> {
    // The name as written comes first, relative to the working directory, and then each -L folder
    // in order. An absolute name is tried only as it stands.
    std::vector<std::string> places = {std::string(name)};
    if (!name.starts_with('/'))
      for (const std::string& folder : command.library_paths)
        places.push_back(in_folder(folder, std::string(name)));
    for (const std::string& place : places)
      if (is_file_there(place)) {
        auto included = text_of(place);
        if (!included)
          return std::unexpected(included.error());
        // Hands over the path where the file was found, not the name in the script, together with
        // its text.
        return skarn_elf_link::script::ScriptFile{place, std::move(*included)};
      }
    return std::unexpected("cannot find linker script " + std::string(name));
  };
  auto parsed = skarn_elf_link::script::parse_script(script_path, *text, include);
  if (!parsed)
    return std::unexpected(parsed.error());
  return std::make_shared<const skarn_elf_link::script::Script>(std::move(*parsed));
}

namespace {

// A thread's malloc arena otherwise grows a page or a few at a time, each step
// an mprotect that holds the address space's lock against every other
// thread's page faults; memory is still only touched as it is used.
void grow_heaps_in_large_steps(unsigned threads) {
#if defined(__GLIBC__)
  constexpr int step = 64 << 20; // bytes
  // Set before the loop below, since the growth which that loop provokes is meant to use this step
  // of 67108864 bytes.
  mallopt(M_TOP_PAD, step);
  // A link on one thread has the main heap grown by its step now, and that
  // step asked for huge pages: a fault on one costs a tenth of the 512 small
  // ones it stands for, all of them on that thread's way. On several threads
  // the faults are spread over them, and a huge page partly used in each
  // arena would cost more memory than they save.
  if (skarn_elf_link::worker_count(threads) != 1)
    return;
  // The current end of the main heap. sbrk reports failure as a pointer of -1, not as null, hence
  // the cast in the test that follows.
  auto* const before = static_cast<char*>(::sbrk(0));
  if (reinterpret_cast<std::intptr_t>(before) == -1)
    return;
  std::array<void*, 64> blocks{};
  std::size_t taken = 0;
  // Allocates until the heap's end moves, which shows that the large step has been taken. The
  // bound of 64 blocks of 64 KiB, 4 MiB in all, ends the loop should the memory come from
  // elsewhere and the end never move.
  while (taken < blocks.size() && ::sbrk(0) == before)
    blocks[taken++] = std::malloc(64 << 10);
  // Freed only after the heap has grown; freeing inside the loop would let malloc hand out the
  // same block again and the end would not move.
  for (std::size_t i = 0; i < taken; ++i)
    std::free(blocks[i]);
  auto* const after = static_cast<char*>(::sbrk(0));
  // Nothing is advised when the heap did not grow, and the size handed over is therefore always
  // positive.
  if (after > before)
    advise_huge_pages(before, static_cast<std::size_t>(after - before));
#else
  static_cast<void>(threads);
#endif
}

} // namespace

// Runs the steps in order and returns at the first that fails. Everything that can be refused
// cheaply is checked before the link, and every message goes through the streams, so a caller can
// capture them. A response file that fails to expand is a failure, while a bad command line is a
// usage error.
ExitStatus run_link(std::span<const std::string> arguments, const LinkStreams& streams) {
  const auto expanded = expand_response_files(arguments);
  if (!expanded) {
    streams.error(error_line("error: " + expanded.error()));
    return ExitStatus::failure;
  }
  auto command = parse_link_arguments(*expanded);
  if (!command)
    return usage_error(streams, command.error());
  if (command->request != LinkCommand::Request::link) {
    streams.out(command->request == LinkCommand::Request::help
                    ? link_help()
                    : std::string(program) + " " + SKARN_ELF_CLI_VERSION + "\n");
    if (auto flushed = streams.flush_out(); !flushed) {
      streams.error(error_line("error: " + describe(flushed.error())));
      return ExitStatus::failure;
    }
    return ExitStatus::success;
  }
  // Two outputs in one file would have the map replace the executable. Asked of name_one_file
  // rather than by comparing strings, since two spellings can name the same file.
  if (const std::optional<std::string>& map = command->map;
      map && name_one_file(command->output, *map))
    return usage_error(streams, "-o and --map name one file, " + command->output);

  auto inputs = find_inputs(*command);
  if (!inputs) {
    std::string errors;
    for (const std::string& missing : inputs.error())
      errors += error_line("error: " + missing);
    streams.error(errors);
    return ExitStatus::failure;
  }
  command->options.inputs = std::move(*inputs);
  if (command->script) {
    auto script = read_script(*command);
    if (!script) {
      streams.error(error_line("error: " + script.error()));
      return ExitStatus::failure;
    }
    // The link sees only the parsed script in its options; the path in the command is not needed
    // any more.
    command->options.script = std::move(*script);
  }
  std::vector<std::string> outputs = {command->output};
  if (const std::optional<std::string>& map = command->map)
    outputs.push_back(*map);
  std::string errors;
  if (!outputs_are_writable(*command, outputs, errors)) {
    streams.error(errors);
    return ExitStatus::failure;
  }

  // Comes after the early returns, so help, version and refused command lines do not pay for it,
  // and before the link makes its large allocations.
  grow_heaps_in_large_steps(command->options.threads);
  skarn_elf_link::Diagnostics diagnostics;
  auto result = skarn_elf_link::link(command->options, diagnostics);
  // Errors is still empty here, because outputs_are_writable adds to it only when it fails.
  // Warnings and errors are printed together, in the order the link recorded them.
  for (const std::string& line : diagnostics.lines)
    errors += error_line(line);
  // Warnings come out before anything is written, errors in place of it.
  if (!errors.empty())
    streams.error(errors);
  if (!diagnostics.report.empty()) {
    std::string report;
    for (const std::string& line : diagnostics.report)
      report += line + "\n";
    streams.out(report);
    // A report that cannot be delivered fails the command before any output file is written.
    if (auto flushed = streams.flush_out(); !flushed) {
      streams.error(error_line("error: " + describe(flushed.error())));
      return ExitStatus::failure;
    }
  }
  // The lines of the link have been printed already; without this they would appear a second time
  // with the messages of write_outputs.
  errors.clear();
  // Both are tested, so a result that comes with counted errors is not written either.
  if (!result || diagnostics.errors > 0)
    return ExitStatus::failure;
  const bool written = write_outputs(*command, *result, errors);
  // Must follow write_outputs, which reads the result that is moved away here. It is kept whether
  // or not writing succeeded.
  keep_until_exit(std::move(*result));
  // Printed even after success, since warnings may have been added; the exit status depends on
  // written alone.
  if (!errors.empty())
    streams.error(errors);
  return written ? ExitStatus::success : ExitStatus::failure;
}

} // namespace skarn_elf_cli
