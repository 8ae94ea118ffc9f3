// SPDX-License-Identifier: MIT
// skarn-elf: patches and reads Vortan relocation fields in files from the shell.
#include "diagnostics.hpp"
#include "elf_section.hpp"
#include "file_io.hpp"
#include "link_command.hpp"
#include "numbers.hpp"
#include "object_commands.hpp"
#include "outcome.hpp"
#include "relocation_list.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <skarn_elf/skarn_elf.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using skarn_elf::ElfError;
using skarn_elf::Relocation;
namespace cli = skarn_elf_cli;

constexpr std::string_view program = "skarn-elf";

using cli::ExitStatus;

// The commands below return these as plain ints that run() passes straight to main. `refused`
// stands for what goes wrong once the command line has been accepted, such as an unreadable file,
// a rejected relocation or lost output; a bad command line leaves through usage_error with its own
// status.
constexpr int success = cli::exit_code(ExitStatus::success);
constexpr int refused = cli::exit_code(ExitStatus::failure);

// A usage error: the command line itself cannot be carried out.
struct UsageError {
  // Held as an ElfError so that cli::describe words it like the other failures. The wrapper gives
  // usage errors a type of their own, which keeps a function that returns one from being mistaken
  // for one whose failure means `refused`.
  ElfError error;
};

// Failures collect here and leave in one write, so that a long list of
// refused entries does not cost a system call per line. Input bytes in the
// place or the text are escaped: one failure, one line.
class Report {
public:
  // An empty `where` drops the place and its colon: add("a.bin", "bad") appends "skarn-elf: a.bin:
  // bad", while add({}, "bad") appends "skarn-elf: bad". The newline is added after escaping, so
  // it stays a real line end.
  void add(std::string_view where, std::string_view text) {
    lines_.append(program).append(": ");
    if (!where.empty()) {
      cli::append_printable(lines_, where);
      lines_.append(": ");
    }
    cli::append_printable(lines_, text);
    lines_.push_back('\n');
  }
  // The lines reach stderr when the Report goes out of scope. A function that returns
  // `finish_output(report)` computes that value first, so a failure noted during the call is still
  // printed.
  ~Report() {
    if (!lines_.empty())
      std::fwrite(lines_.data(), 1, lines_.size(), stderr);
  }
  Report() = default;
  // The same, as a callback for commands that live in other files.
  [[nodiscard]] cli::ReportLine line() {
    // The callback holds the address of this Report, so it must not be called after the Report is
    // gone. Callers here pass it to a call that finishes within the Report's own scope.
    return [this](std::string_view where, std::string_view text) { add(where, text); };
  }
  // A copy would print the collected lines a second time from its own destructor, and callbacks
  // from line() would still point at the first object. Declaring this also keeps the compiler from
  // adding a move constructor.
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

private:
  std::string lines_;
};

// One object serves the subcommands: each binds its options to the fields it uses, and one
// subcommand runs per call. Values stay as text so that number_argument can word the errors. An
// empty string means "not given", which holds because CommandLine::check refuses empty values
// before these fields are read.
struct Arguments {
  std::string file;
  std::string offset;
  std::string type;
  std::string value;
  std::string list;
  std::string section;
  std::string output;
  // The default is text because run() converts it with number_argument just as it does a value the
  // user typed.
  std::string base = "0";
  // image and relocs
  std::string map;
  std::string machine;
  // Raw NAME=VALUE texts in command-line order; named_values splits them and refuses a repeated
  // name.
  std::vector<std::string> section_addresses;
  std::vector<std::string> symbol_values;
  // The help text in add_object_options states this default as well, so the two must change
  // together.
  std::string error_limit = "20";
};

// `highest` is itself accepted. With highest 4294967295, "4294967296" gives the out-of-range
// message, which shows the limit in hex, while text that is no number gets the other one. Callers
// pass the maximum of the type they cast to afterwards, and that is what keeps those casts from
// losing bits.
std::expected<std::uint64_t, UsageError>
number_argument(std::string_view name, std::string_view text, std::uint64_t highest) {
  const auto number = cli::read_number(text, highest);
  if (number)
    return *number;
  const std::string given = std::string(name) + " '" + std::string(text) + "'";
  if (number.error() == cli::NumberError::out_of_range)
    return std::unexpected(UsageError{
        ElfError::Tool{given + " is out of range: the highest accepted is " + cli::hex(highest)}});
  return std::unexpected(
      UsageError{ElfError::Tool{given + " is not a number in decimal or 0x hex"}});
}

// Every command that prints ends here: lost output is a failure.
int finish_output(Report& report) {
  // The failure message goes into the caller's report, so the caller must still own that Report
  // when this returns.
  return cli::finish_output(report.line()) ? success : refused;
}

std::string display_name(const std::string& path) {
  return path == "-" ? "<stdin>" : path;
}

// The bytes the relocations patch: the whole file, or one section of it.
struct Image {
  cli::FileContents file;
  cli::SectionRange range;
  // The span looks into file.bytes without copying, so writes through it change the file's buffer,
  // which apply later writes out whole. With range {0x40, 0x10}, index 0 is file byte 0x40. The
  // range must lie inside the buffer, since subspan does not check it, and the span is good only
  // while the Image lives and the buffer is not resized.
  [[nodiscard]] std::span<std::uint8_t> bytes() {
    return std::span(file.bytes).subspan(range.offset, range.size);
  }
};

std::optional<Image> load_image(const Arguments& arguments, Report& report) {
  auto file = cli::read_file(arguments.file);
  if (!file) {
    report.add(arguments.file, cli::describe(file.error()));
    return std::nullopt;
  }
  // Without --section the offsets on the command line count from the first byte of the file; with
  // it they count from the start of the section.
  cli::SectionRange range{0, file->bytes.size()};
  if (!arguments.section.empty()) {
    const auto found = cli::find_section(file->bytes, arguments.section);
    if (!found) {
      report.add(arguments.file, cli::describe(found.error()));
      return std::nullopt;
    }
    range = *found;
  }
  // The range holds offsets rather than pointers, so it still fits after the buffer has been moved
  // into the Image.
  return Image{std::move(*file), range};
}

// Gives "fw.elf: .data offset 0x10, type 3" with --section .data and "fw.elf: offset 0x10, type 3"
// without. It names a field given on the command line; entries of a list are named by their index
// in apply.
std::string field_place(const Arguments& arguments, const Relocation& relocation) {
  std::string place = arguments.file + ": ";
  if (!arguments.section.empty())
    place += arguments.section + " ";
  return place + "offset " + cli::hex(relocation.offset) + ", type " +
         std::to_string(relocation.type);
}

std::optional<std::vector<Relocation>> load_list(const std::string& path, Report& report) {
  // Both ways of reading ask for list_padding, room beyond the text that the list reader needs. A
  // "-" is taken as standard input here, which is why display_name turns it into "<stdin>" in
  // messages.
  auto text = path == "-" ? cli::read_stream(STDIN_FILENO, cli::list_padding)
                          : cli::read_file(path, cli::list_padding);
  if (!text) {
    report.add(display_name(path), cli::describe(text.error()));
    return std::nullopt;
  }
  // A view into text->bytes, so `text` has to stay alive and unchanged until the list has been
  // read.
  const std::string_view json(reinterpret_cast<const char*>(text->bytes.data()),
                              text->bytes.size());
  // The capacity goes along with the view so that the reader can tell how much allocated room
  // follows the last character; the size alone would hide the padding.
  auto list = cli::read_relocation_list(json, text->bytes.capacity());
  if (!list) {
    std::string where = display_name(path);
    if (list.error().line != 0)
      where += ":" + std::to_string(list.error().line) + ":" + std::to_string(list.error().column);
    report.add(where, cli::describe(list.error().error));
    return std::nullopt;
  }
  return std::move(*list);
}

// Works on a copy in memory and touches the target in its last step, so an early return leaves the
// target as it was. The order is: check the target, read the image, read the list, apply, write.
// `single` holds the one relocation from the command line, or nothing when --list was given.
int apply(const Arguments& arguments, std::uint32_t base, const std::vector<Relocation>& single) {
  Report report;
  const std::string& target = arguments.output.empty() ? arguments.file : arguments.output;
  // A device is refused before anything is read: FILE may be /dev/zero.
  if (auto replaceable = cli::check_not_special_file(target); !replaceable) {
    report.add(target, cli::describe(replaceable.error()));
    return refused;
  }
  auto image = load_image(arguments, report);
  if (!image)
    return refused;
  std::optional<std::vector<Relocation>> listed;
  if (!arguments.list.empty()) {
    listed = load_list(arguments.list, report);
    if (!listed)
      return refused;
  }
  // Both choices are existing vectors, so the reference binds to one of them without a copy.
  // `listed` is declared outside the block above because the reference may point into it.
  const std::vector<Relocation>& relocations = listed ? *listed : single;
  auto bytes = image->bytes();
  if (auto applied = skarn_elf::apply_relocations(bytes, relocations, base); !applied) {
    // One run reports every failure that apply_relocations returns, not just the first.
    // failure.index counts from 0 in `relocations`, so a fault in the third entry is named "entry
    // 2".
    for (const auto& failure : applied.error()) {
      const Relocation& relocation = relocations[failure.index];
      const std::string where = listed ? display_name(arguments.list) + ": entry " +
                                             std::to_string(failure.index) + " (offset " +
                                             cli::hex(relocation.offset) + ", type " +
                                             std::to_string(relocation.type) + ")"
                                       : field_place(arguments, relocation);
      report.add(where, cli::describe_refusal(failure.error, relocation, base, bytes.size()));
    }
    // The buffer in memory is dropped here whatever state it is in, which makes a list with one
    // refused entry change nothing on disk.
    return refused;
  }
  // The whole file is written, not just the section: `bytes` was a view into this buffer, so the
  // patched fields are already in it. The mode comes from the file that was read, even when -o
  // names another target.
  return cli::replace_target(target, image->file.bytes, image->file.mode, report.line()) ? success
                                                                                         : refused;
}

// `field` comes from single_relocation with its value left at 0; the offset and the type are what
// is used to find and decode the field.
int read(const Arguments& arguments, std::uint32_t base, const Relocation& field) {
  Report report;
  auto image = load_image(arguments, report);
  if (!image)
    return refused;
  const auto bytes = image->bytes();
  const auto value = skarn_elf::read_relocation(bytes, field.offset, field.type, base);
  if (!value) {
    report.add(field_place(arguments, field),
               cli::describe_refusal(value.error(), field, base, bytes.size()));
    return refused;
  }
  std::printf("%s\n", cli::hex(*value).c_str());
  return finish_output(report);
}

int types(std::uint32_t base) {
  Report report;
  // The column widths must match those of the row format below, or the headings drift away from
  // their values.
  std::printf("%-4s %-5s %-18s %-14s %-18s %-18s %s\n", "code", "width", "mask", "image-relative",
              "lowest", "highest", "step");
  for (const std::uint32_t type : skarn_elf::relocation_types) {
    const auto info = skarn_elf::relocation_info(type);
    // The limits are worked out for the given base, so --base can change the lowest and highest
    // columns. A type without info or without a range gets no row.
    const auto range = skarn_elf::accepted_values(type, base);
    if (!info || !range)
      continue;
    // The strings from cli::hex are temporaries that live until the end of this statement, which
    // is long enough for printf to read their c_str() pointers.
    std::printf("%-4" PRIu32 " %-5zu %-18s %-14s %-18s %-18s %" PRIu64 "\n", type, info->width,
                cli::hex(info->mask).c_str(), info->image_relative ? "yes" : "no",
                cli::hex(range->lowest).c_str(), cli::hex(range->highest).c_str(), range->step);
  }
  return finish_output(report);
}

// OFFSET, TYPE and VALUE come together, and never with --list.
std::expected<std::vector<Relocation>, UsageError> single_relocation(const Arguments& arguments,
                                                                     bool with_value) {
  // VALUE is not looked at below because positionals fill in the order they are declared: a VALUE
  // cannot be present without OFFSET and TYPE. The read command has no --list option, so `listed`
  // is false there.
  const bool listed = !arguments.list.empty();
  const bool given = !arguments.offset.empty() || !arguments.type.empty();
  if (listed && given)
    return std::unexpected(UsageError{ElfError::Tool{"give either OFFSET TYPE VALUE or --list"}});
  // An empty vector tells apply to take its relocations from the list, which it loads itself.
  if (listed)
    return std::vector<Relocation>{};
  if (arguments.offset.empty() || arguments.type.empty() || (with_value && arguments.value.empty()))
    return std::unexpected(UsageError{ElfError::Tool{
        with_value ? "apply needs OFFSET TYPE VALUE or --list LIST" : "read needs OFFSET TYPE"}});
  const auto offset =
      number_argument("OFFSET", arguments.offset, std::numeric_limits<std::size_t>::max());
  if (!offset)
    return std::unexpected(offset.error());
  const auto type =
      number_argument("TYPE", arguments.type, std::numeric_limits<std::uint32_t>::max());
  if (!type)
    return std::unexpected(type.error());
  // Stays 0 for read, which has no VALUE.
  std::uint64_t value = 0;
  if (with_value) {
    const auto given_value =
        number_argument("VALUE", arguments.value, std::numeric_limits<std::uint64_t>::max());
    if (!given_value)
      return std::unexpected(given_value.error());
    value = *given_value;
  }
  // Exactly one entry, which run() relies on when it calls front() for read. The casts lose
  // nothing because number_argument has held both numbers to the range of their types.
  return std::vector<Relocation>{
      {static_cast<std::size_t>(*offset), static_cast<std::uint32_t>(*type), value}};
}

// `command` picks the help to point at: "apply" ends the message with "see 'skarn-elf apply
// --help'", and an empty name with "see 'skarn-elf --help'".
int usage_error(const ElfError& error, std::string_view command) {
  Report report;
  report.add({}, cli::describe(error) + "; see '" + std::string(program) +
                     (command.empty() ? "" : " ") + std::string(command) + " --help'");
  return cli::exit_code(ExitStatus::usage);
}

// CLI11 checks nothing the program says in its own words: no option is
// `required`, `excludes` or `needs` another, extras are allowed and a
// single-value option takes its last value. What the user got wrong is then
// found here, in this order, and said as the program says everything else.
// Only a value missing at the very end, which CLI11 refuses while it reads,
// is caught (see missing_value).
class CommandLine {
public:
  // An argument or option the command cannot do without.
  CLI::Option* need(CLI::Option* option) {
    // The set keeps the pointer, so the option must belong to an App that outlives the use of this
    // object. Returning the option lets the call sit inside a chain of settings.
    needed_->insert(option);
    return option;
  }
  // An option with one value; given twice, it is refused here.
  static CLI::Option* single(CLI::Option* option) {
    // Without this policy CLI11 would refuse a second value itself, in its own words. The option
    // still counts both, which is how check notices the repeat.
    return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // Help in the program's words: needed arguments without brackets and
  // marked "(required)", positionals without CLI11's TEXT.
  [[nodiscard]] std::shared_ptr<CLI::Formatter> formatter() const {
    class Formatter : public CLI::Formatter {
    public:
      explicit Formatter(std::shared_ptr<const std::set<const CLI::Option*>> needed)
          : needed_(std::move(needed)) {}
      // Builds what follows the option's name in the help: " IMAGE (required)" for image's -o, "
      // NAME=ADDR ..." for a repeatable --section-address, " (required)" for a positional FILE. A
      // type size of 0 marks a flag, which has no value to name.
      std::string make_option_opts(const CLI::Option* option) const override {
        std::string text;
        if (!option->get_positional() && option->get_type_size() != 0)
          text += " " + option->get_type_name();
        if (option->get_items_expected_max() > 1)
          text += " ...";
        if (needed_->contains(option))
          text += " (required)";
        return text;
      }
      // For apply this gives "FILE [OFFSET] [TYPE] [VALUE]" in the usage line.
      std::string make_option_usage(const CLI::Option* option) const override {
        const std::string name = option->get_name(true);
        return needed_->contains(option) ? name : "[" + name + "]";
      }

    private:
      std::shared_ptr<const std::set<const CLI::Option*>> needed_;
    };
    auto made = std::make_shared<Formatter>(needed_);
    made->label("SUBCOMMAND", "COMMAND");
    made->label("Subcommands", "Commands");
    return made;
  }

  // What is wrong with `command` as parsed, if anything.
  [[nodiscard]] std::expected<void, UsageError> check(const CLI::App& command) const {
    // With extras allowed, CLI11 leaves what it could not place here instead of failing. These
    // come first, so a mistyped option is named rather than the missing argument it may have
    // caused. A lone "-" is reported as an argument, since it has no option name after the dash.
    for (const std::string& extra : command.remaining()) {
      if (extra == "--")
        continue;
      if (extra.size() > 1 && extra.front() == '-')
        return refuse("unknown option '" + extra + "'");
      return refuse("unexpected argument '" + extra + "'");
    }
    for (const CLI::Option* option : command.get_options()) {
      const bool is_flag = option->get_items_expected_max() == 0;
      // A bare flag is recorded as "true", so other text means the user wrote something like
      // --json=0.
      if (is_flag && std::ranges::any_of(option->results(),
                                         [](const std::string& given) { return given != "true"; }))
        return refuse(written(*option) + " takes no value");
      // Repeatable options have a larger maximum than 1 and so pass this test; for them
      // named_values looks for repeats by name.
      if (!is_flag && option->get_items_expected_max() == 1 && option->count() > 1)
        return refuse(written(*option) + " is given twice");
    }
    // The first one missing in order of declaration is named: "image needs -o IMAGE" when both the
    // output and OBJECT are absent, "apply needs FILE" for a positional.
    for (const CLI::Option* option : command.get_options())
      if (needed_->contains(option) && option->count() == 0)
        return refuse(command.get_name() + " needs " + written(*option) +
                      (option->get_positional() ? "" : " " + option->get_type_name()));
    // An empty value would otherwise pass for one not given at all.
    for (const CLI::Option* option : command.get_options()) {
      if (option->get_type_size_max() == 0 || option->count() == 0)
        continue;
      // For instance, --section "" would leave the section field empty, and load_image would then
      // patch the raw file from its first byte instead of a section.
      for (const std::string& value : option->results())
        if (value.empty())
          return refuse("empty value for " + option->get_name(false, true));
    }
    return {};
  }

  // A value option that ended the command line: CLI11 stops there, and the
  // last argument names the option, since a value option takes the next
  // argument whatever it is.
  [[nodiscard]] static std::optional<UsageError> missing_value(const CLI::App& command, int argc,
                                                               char** argv) {
    // Cutting at '=' lets "--list=" be looked up as "--list". The lookup also matches the name of
    // a positional, so a last argument that happens to read FILE is ruled out below by
    // get_positional.
    std::string last = argc > 1 ? argv[argc - 1] : "";
    if (const std::size_t equals = last.find('='); equals != std::string::npos)
      last.resize(equals);
    const CLI::Option* option = command.get_option_no_throw(last);
    if (last.empty() || option == nullptr || option->get_positional())
      return std::nullopt;
    // refuse returns a std::unexpected, made for the functions that return an expected; error()
    // takes the plain UsageError out of it.
    return refuse(last + " needs " + option->get_type_name()).error();
  }

private:
  static std::unexpected<UsageError> refuse(std::string message) {
    return std::unexpected(UsageError{ElfError::Tool{std::move(message)}});
  }
  // An option as users write it: its short name where it has one.
  static std::string written(const CLI::Option& option) {
    // CLI11 keeps short and long names without their dashes, so they are put back here. An option
    // that is no positional and has no short name must have a long one, or front() would read an
    // empty list.
    if (option.get_positional())
      return option.get_name();
    if (!option.get_snames().empty())
      return "-" + option.get_snames().front();
    return "--" + option.get_lnames().front();
  }

  // Shared with the formatter because run() hands that out before it declares any needed option.
  // The formatter sees later insertions through the same set; a copy taken at that moment would be
  // empty and mark nothing as required.
  std::shared_ptr<std::set<const CLI::Option*>> needed_ =
      std::make_shared<std::set<const CLI::Option*>>();
};

// The first argument that is not an option names the command: the program's
// own options (--help, --version) take no value.
std::optional<std::string_view> command_word(int argc, char** argv) {
  // For "--help apply" the result is "apply". The views point into argv, so they stay good for the
  // whole run.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--")
      return i + 1 < argc ? std::optional<std::string_view>(argv[i + 1]) : std::nullopt;
    if (argument == "-" || !argument.starts_with('-'))
      return argument;
  }
  return std::nullopt;
}

// "apply, read, types, image, relocs or link", from the commands declared.
std::string command_names(const CLI::App& app) {
  // The filter that accepts everything matters: called without one, get_subcommands returns the
  // commands that were parsed, not those declared.
  const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
  std::string names;
  for (std::size_t i = 0; i < commands.size(); ++i)
    names += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i]->get_name();
  return names;
}

void add_base_option(CLI::App& command, Arguments& arguments) {
  CommandLine::single(
      command.add_option("--base", arguments.base, "image base address (default 0)"))
      ->type_name("ADDR");
}

void add_image_options(CLI::App& command, Arguments& arguments) {
  CommandLine::single(command.add_option("--section", arguments.section,
                                         "FILE is an ELF file; patch the contents of section NAME"))
      ->type_name("NAME");
  add_base_option(command, arguments);
}

// NAME=VALUE, split at the last '=' since names may hold one and numbers never do.
std::expected<cli::NamedValue, UsageError> named_value(std::string_view option,
                                                       std::string_view text) {
  // "a=b=0x10" gives the name "a=b" and the value 0x10. An '=' in first place would leave the name
  // empty and is refused.
  const std::size_t equals = text.rfind('=');
  if (equals == std::string_view::npos || equals == 0)
    return std::unexpected(UsageError{
        ElfError::Tool{std::string(option) + " '" + std::string(text) + "' is not NAME=VALUE"}});
  // The option and the name together serve as the label, so a bad value reads "--defsym foo 'zz'
  // is not a number in decimal or 0x hex".
  const auto value =
      number_argument(std::string(option) + " " + std::string(text.substr(0, equals)),
                      text.substr(equals + 1), std::numeric_limits<std::uint64_t>::max());
  if (!value)
    return std::unexpected(value.error());
  return cli::NamedValue{std::string(text.substr(0, equals)), *value};
}

std::expected<std::vector<cli::NamedValue>, UsageError>
named_values(std::string_view option, const std::vector<std::string>& texts) {
  std::vector<cli::NamedValue> values;
  for (const std::string& text : texts) {
    auto value = named_value(option, text);
    if (!value)
      return std::unexpected(value.error());
    // A repeated name is refused even when both values agree, so neither silently wins.
    if (std::ranges::find(values, value->name, &cli::NamedValue::name) != values.end())
      return std::unexpected(
          UsageError{ElfError::Tool{std::string(option) + " " + value->name + " is given twice"}});
    values.push_back(std::move(*value));
  }
  return values;
}

// Turns the text of the image and relocs options into typed ones and stops at the first fault,
// before the object is opened. For relocs, output and map stay empty because that command declares
// neither option, so the test for one shared file does not apply.
std::expected<cli::ObjectCommand, UsageError> object_command(const Arguments& arguments,
                                                             std::uint32_t base, bool json) {
  // Two outputs in one file would leave one of them lost: through links too,
  // and before either exists.
  if (!arguments.map.empty() && cli::name_one_file(arguments.output, arguments.map))
    return std::unexpected(UsageError{ElfError::Tool{"-o " + arguments.output + " and --map " +
                                                     arguments.map + " name one file"}});
  cli::ObjectCommand command{arguments.file, arguments.output, arguments.map, json, {}};
  command.options.base = base;
  auto sections = named_values("--section-address", arguments.section_addresses);
  if (!sections)
    return std::unexpected(sections.error());
  command.options.section_addresses = std::move(*sections);
  auto symbols = named_values("--defsym", arguments.symbol_values);
  if (!symbols)
    return std::unexpected(symbols.error());
  command.options.symbol_values = std::move(*symbols);
  // Three cases: "any" clears the expected machine, a number replaces it, and with no --machine
  // the default inside command.options stands. The limit is 16 bits because that is the size of
  // e_machine in an ELF header.
  if (arguments.machine == "any") {
    command.options.machine = std::nullopt;
  } else if (!arguments.machine.empty()) {
    const auto machine =
        number_argument("--machine", arguments.machine, std::numeric_limits<std::uint16_t>::max());
    if (!machine)
      return std::unexpected(machine.error());
    command.options.machine = static_cast<std::uint16_t>(*machine);
  }
  const auto limit = number_argument("--error-limit", arguments.error_limit,
                                     std::numeric_limits<std::size_t>::max());
  if (!limit)
    return std::unexpected(limit.error());
  command.options.error_limit = static_cast<std::size_t>(*limit);
  return command;
}

void add_object_options(CLI::App& command, Arguments& arguments) {
  add_base_option(command, arguments);
  // These two options fill vectors, and CLI11 would let such an option take the arguments after
  // its value too: in "--defsym a=1 x.o" the object would be swallowed. allow_extra_args(false)
  // limits each use to one value while the option can still be repeated.
  command
      .add_option("--section-address", arguments.section_addresses,
                  "place section NAME at ADDR; the sections after it follow")
      ->type_name("NAME=ADDR")
      ->allow_extra_args(false);
  command
      .add_option("--defsym", arguments.symbol_values, "give undefined symbol NAME the value VALUE")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  CommandLine::single(command.add_option("--machine", arguments.machine,
                                         "accept objects whose e_machine is N, or any (default " +
                                             std::to_string(cli::vortan_machine) + ")"))
      ->type_name("N|any");
  CommandLine::single(command.add_option("--error-limit", arguments.error_limit,
                                         "report at most N problems, 0 for all (default 20)"))
      ->type_name("N");
}

// Declares the commands, refuses an unknown one, parses, runs CommandLine::check, converts the
// numbers and then calls the chosen command. Faults up to the conversion end in usage_error; from
// there the command decides between success and failure.
int run(int argc, char** argv) {
  // link reads ld's command line itself (see link_command.hpp): all after the word is its own.
  if (argc > 1 && std::string_view(argv[1]) == "link")
    return cli::exit_code(
        cli::run_link(std::vector<std::string>(argv + 2, argv + argc), cli::standard_streams()));
  CLI::App app{"Patches and reads Vortan relocation fields in section images and ELF files, "
               "and turns relocatable objects into flat images.",
               std::string(program)};
  CommandLine line;
  // Has to come before the add_subcommand calls, since a CLI11 subcommand takes over its parent's
  // formatter and help flag when it is created.
  app.formatter(line.formatter());
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", std::string(program) + " " + SKARN_ELF_CLI_VERSION,
                       "print the version and exit");
  app.require_subcommand(1);
  app.allow_extras();
  app.footer("Numbers are decimal or 0x hex. Exit status: 0 success, 1 input or relocation "
             "refused, 2 usage error.");

  // The options write into this object while parsing, so it must stay in place until the chosen
  // command has returned.
  Arguments arguments;
  CLI::App* apply_command = app.add_subcommand(
      "apply", "apply one relocation, or every entry of a JSON list, all or nothing");
  add_image_options(*apply_command, arguments);
  CommandLine::single(apply_command->add_option("-o,--output", arguments.output,
                                                "write to OUT and leave FILE as it is"))
      ->type_name("OUT");
  CommandLine::single(apply_command->add_option("--list", arguments.list,
                                                "JSON list of entries; - for standard input"))
      ->type_name("LIST");
  line.need(apply_command->add_option("FILE", arguments.file, "raw section image or ELF file"));
  // OFFSET, TYPE and VALUE are not marked as needed because --list can stand in for them;
  // single_relocation decides which combination is complete.
  apply_command->add_option("OFFSET", arguments.offset, "offset of the field in the image");
  apply_command->add_option("TYPE", arguments.type, "Vortan relocation type code");
  apply_command->add_option("VALUE", arguments.value, "resolved value to place");

  CLI::App* read_command = app.add_subcommand("read", "print the value a field holds, in 0x hex");
  add_image_options(*read_command, arguments);
  line.need(read_command->add_option("FILE", arguments.file, "raw section image or ELF file"));
  read_command->add_option("OFFSET", arguments.offset, "offset of the field in the image");
  read_command->add_option("TYPE", arguments.type, "Vortan relocation type code");

  CLI::App* types_command =
      app.add_subcommand("types", "list the relocation types and the values each accepts");
  add_base_option(*types_command, arguments);

  CLI::App* image_command = app.add_subcommand(
      "image", "lay out a relocatable object, apply its relocations, write a flat image");
  add_object_options(*image_command, arguments);
  CommandLine::single(image_command->add_option("--map", arguments.map,
                                                "write the layout and symbol values to FILE"))
      ->type_name("FILE");
  line.need(CommandLine::single(image_command->add_option("-o,--output", arguments.output,
                                                          "the image file to write")))
      ->type_name("IMAGE");
  line.need(image_command->add_option("OBJECT", arguments.file, "ELF relocatable object"));

  CLI::App* relocs_command = app.add_subcommand(
      "relocs", "list every relocation of an object and what image would do with it");
  add_object_options(*relocs_command, arguments);
  // Unbound: what it is given is looked at, never converted.
  const std::string json_help = "print a JSON document instead of a table";
  // Kept so that the count can be asked for after parsing. When image runs, this flag of relocs
  // was not parsed and counts 0.
  const CLI::Option* json = relocs_command->add_flag("--json", json_help);
  line.need(relocs_command->add_option("OBJECT", arguments.file, "ELF relocatable object"));

  // Listed for --help only: run() hands "link" to run_link before CLI11 parses.
  app.add_subcommand("link", "link objects and archives into an executable, with GNU ld's options");

  // Leftovers then stay with the command they were given to, where check finds them and can name
  // the right --help.
  for (CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    command->allow_extras();
  // An unknown command is said as such, before CLI11 takes it for an extra
  // argument or an option after it (--help) for the program's own.
  const auto word = command_word(argc, argv);
  // Without any word the parse goes ahead, since the line may hold just --help or --version; a
  // missing command is caught further down.
  if (word &&
      app.get_subcommands([&](const CLI::App* command) { return command->get_name() == *word; })
          .empty())
    return usage_error(ElfError::Tool{"'" + std::string(*word) + "' is not a " +
                                      std::string(program) + " command"},
                       "");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    // CLI11 reports --help and --version as exceptions, and exit() prints their text. These
    // handlers must stand before the one for ParseError, which is the base class of both and would
    // otherwise take them.
    const int status = app.exit(done);
    Report report;
    return finish_output(report) == success ? status : refused;
  } catch (const CLI::ArgumentMismatch& error) {
    // Picks the command that was being read when the value ran out, since the option has to be
    // looked up among that command's own.
    const CLI::App* parsed = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
    const auto missing = CommandLine::missing_value(*parsed, argc, argv);
    return usage_error(
        missing ? missing->error
                : ElfError::Tool{"cannot read the command line: " + std::string(error.what())},
        parsed == &app ? "" : parsed->get_name());
  } catch (const CLI::ParseError& error) {
    // The program's own leftovers are checked first: "skarn-elf --bogus" is then told about the
    // unknown option rather than about the missing command.
    if (app.get_subcommands().empty()) {
      if (auto given = line.check(app); !given)
        return usage_error(given.error().error, "");
      return usage_error(ElfError::Tool{"a command is needed: " + command_names(app)}, "");
    }
    // Unreachable while CLI11 is told to check nothing; said plainly should it be.
    return usage_error(ElfError::Tool{"cannot read the command line: " + std::string(error.what())},
                       app.get_subcommands().front()->get_name());
  }
  // There is exactly one entry here, because require_subcommand(1) makes parse throw otherwise.
  CLI::App* chosen = app.get_subcommands().front();
  for (const CLI::App* command : std::array<const CLI::App*, 2>{&app, chosen})
    if (auto given = line.check(*command); !given)
      return usage_error(given.error().error, command == &app ? "" : chosen->get_name());
  // Converted ahead of the dispatch because the commands below share the option. The 32-bit limit
  // makes the cast that follows exact.
  const auto base =
      number_argument("--base", arguments.base, std::numeric_limits<std::uint32_t>::max());
  if (!base)
    return usage_error(base.error().error, chosen->get_name());
  const auto image_base = static_cast<std::uint32_t>(*base);
  if (chosen == types_command)
    return types(image_base);
  if (chosen == image_command || chosen == relocs_command) {
    const auto command = object_command(arguments, image_base, json->count() != 0);
    if (!command)
      return usage_error(command.error().error, chosen->get_name());
    // Lives until the exit status has been worked out; its destructor then prints what the command
    // reported.
    Report report;
    return cli::exit_code(chosen == image_command ? cli::make_image(*command, report.line())
                                                  : cli::list_relocations(*command, report.line()));
  }
  const auto single = single_relocation(arguments, chosen == apply_command);
  if (!single)
    return usage_error(single.error().error, chosen->get_name());
  if (chosen == apply_command)
    return apply(arguments, image_base, *single);
  // front() is valid because read has no --list, so single_relocation has returned either an error
  // or one entry.
  return read(arguments, image_base, single->front());
}

} // namespace

int main(int argc, char** argv) {
  // Catching here also makes sure the stack unwinds, so a Report that was alive when the exception
  // was thrown prints its lines before the message below.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    // Only allocation failures and the like get here.
    std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(), error.what());
    return refused;
  }
}
