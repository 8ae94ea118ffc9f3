// SPDX-License-Identifier: MIT
// The link command: GNU ld's command line read into the linker's options, and
// the link run from it, its messages printed and its outputs written.
#pragma once

#include "link.hpp"
#include "outcome.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <skarn_elf/skarn_elf.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarn_elf_cli {

enum class OutputFormat : std::uint8_t { elf, binary };

// One input as the command line names it, before any -l is looked for.
struct CommandInput {
  std::string text;           // a path, or the NAME of -l NAME (":FILE" for -l:FILE)
  bool library = false;       // -l NAME
  bool whole_archive = false; // between --whole-archive and --no-whole-archive
};

// What the command line asks for. `options.inputs` stays empty until
// find_inputs has looked for the -l libraries in `library_paths`.
struct LinkCommand {
  enum class Request : std::uint8_t { link, help, version };
  Request request = Request::link;
  skarn_elf_link::LinkOptions options;
  std::vector<CommandInput> inputs;       // in command-line order
  std::vector<std::string> library_paths; // -L, in command-line order, wherever they stand
  std::string output;                     // -o
  std::optional<std::string> map;         // --map / -Map; options.want_map says the same
  std::optional<std::string> script;      // -T / --script: read by read_script
  OutputFormat format = OutputFormat::elf;
};

// The most response files may nest, so that one that names itself stops
// with a message instead of filling memory.
inline constexpr std::size_t response_file_depth = 16;

// The arguments of one response file, split as GNU's libiberty and lld split
// them: at whitespace, with '...' and "..." quoting whitespace and the other
// quote, a backslash taking the next character as it is (inside quotes too),
// and a quoted empty string an empty argument. An unterminated quote or a NUL
// byte refuses the file: it was cut short or is not a list of arguments.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
split_response_file(std::string_view text);

// `arguments` with every @FILE replaced by the arguments FILE holds, nested
// ones too, as ld does before it reads any option (so `-o @FILE` expands as
// well); a relative FILE is relative to the working directory. A bare "@" is
// an argument like any other. A file that cannot be read, one that does not
// split, nesting deeper than response_file_depth, or more than stream_limit
// bytes of response files in all is an error: a message for the user.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
expand_response_files(std::span<const std::string> arguments);

// Reads the expanded command line, in order, as ld does; it touches no file.
// The error is a usage error's message (exit status 2), without the
// program's name. --help and --version end the reading where they stand.
[[nodiscard]] std::expected<LinkCommand, std::string>
parse_link_arguments(std::span<const std::string> arguments);

// The inputs with each -l NAME replaced by the first DIR/libNAME.a (-l:FILE:
// DIR/FILE) that exists in the -L folders, in their order. Every library not
// found is an error of its own, "unable to find library -lNAME", as lld
// says it: a failed link (exit status 1), not a usage error.
[[nodiscard]] std::expected<std::vector<skarn_elf_link::InputArgument>, std::vector<std::string>>
find_inputs(const LinkCommand& command);

// The script -T names, read and parsed, its INCLUDEs looked for in the
// working folder and then in the -L folders, as GNU ld looks for them. The
// error is a message for the user ("board.ld:14:22: expected ')' ...").
[[nodiscard]] std::expected<std::shared_ptr<const skarn_elf_link::script::Script>, std::string>
read_script(const LinkCommand& command);

// The text `skarn-elf link --help` prints.
[[nodiscard]] std::string link_help();

// Where run_link's text goes: each call gives one or more whole lines.
struct LinkStreams {
  std::function<void(std::string_view text)> out;   // --help, --version
  std::function<void(std::string_view text)> error; // messages, with the program's name in front
  // Whether everything given to `out` arrived; checked before the status is 0.
  std::function<std::expected<void, skarn_elf::ElfError>()> flush_out;
};

// Standard output and standard error.
[[nodiscard]] LinkStreams standard_streams();

// `skarn-elf link ARGUMENTS...` (ARGUMENTS without "link"): success, linked
// and written; failure, the link failed or a file could not be read or
// written (nothing was created or changed); usage.
[[nodiscard]] ExitStatus run_link(std::span<const std::string> arguments,
                                  const LinkStreams& streams);

} // namespace skarn_elf_cli
