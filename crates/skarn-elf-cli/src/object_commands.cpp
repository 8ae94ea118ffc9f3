// SPDX-License-Identifier: MIT
#include "object_commands.hpp"

#include "diagnostics.hpp"
#include "file_io.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

namespace skarn_elf_cli {

namespace {

// lld's words for the end of a report cut short by --error-limit.
constexpr std::string_view too_many_errors =
    "too many errors emitted, stopping now (use --error-limit=0 to see all errors)";

// Whole-object failures have no place of their own; the object's name is it.
void report_problems(const ObjectCommand& command, const Problems& problems,
                     const ReportLine& report) {
  for (const Problem& problem : problems.kept)
    report(problem.where.empty() ? command.object : command.object + ": " + problem.where,
           problem.message);
  if (problems.unreported != 0)
    report({}, too_many_errors);
}

std::optional<LoadedObject> load(const ObjectCommand& command, InputFile& file,
                                 const ReportLine& report) {
  auto read = map_file(command.object);
  if (!read) {
    report(command.object, describe(read.error()));
    return std::nullopt;
  }
  file = std::move(*read);
  auto loaded = LoadedObject::load(file.bytes(), command.options);
  if (!loaded) {
    report_problems(command, loaded.error(), report);
    return std::nullopt;
  }
  return std::move(*loaded);
}

std::string padded_hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
  return text;
}

// Names are input bytes: escaped, so that each stays on its line of the map.
std::string map_text(const LoadedObject& object) {
  std::string text = "Sections\n  Address            Size               Name\n";
  for (const PlacedSection& section : object.placed_sections()) {
    text += "  " + padded_hex(section.address) + " " + padded_hex(section.size) + " ";
    append_printable(text, section.name);
    text += section.nobits ? " (NOBITS)\n" : "\n";
  }
  text += "\nSymbols\n  Value              Name\n";
  for (const DefinedSymbol& symbol : object.defined_symbols()) {
    text += "  " + padded_hex(symbol.value) + " ";
    append_printable(text, symbol.name);
    text += "\n";
  }
  return text;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex_or_dash(const std::optional<std::uint64_t>& value) {
  return value ? hex(*value) : "-";
}

// An addend as a number of its own, signed as the table writes it: "0x10", "-0x8".
std::string signed_hex(std::uint64_t addend) {
  const std::string text = addend_text(addend);
  return text.empty() ? "0x0" : text.front() == '+' ? text.substr(1) : text;
}

// Standard output in large pieces; a write that fails is remembered.
class Output {
public:
  void add(std::string_view text) {
    buffer_.append(text);
    flush_if_full();
  }
  // Input bytes in a table cell are escaped, so that each entry stays one line.
  void add_printable(std::string_view text) {
    append_printable(buffer_, text);
    flush_if_full();
  }
  // The buffer itself, for writers that append in place.
  std::string& buffer() noexcept { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= (1U << 20))
      flush();
  }
  void flush() {
    if (!buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size())
      failed_ = true;
    buffer_.clear();
  }
  [[nodiscard]] bool finish(const ReportLine& report) {
    flush();
    return finish_output(report) && !failed_;
  }

private:
  std::string buffer_;
  bool failed_ = false;
};

// Where the entry's field lands in the image; nothing in a section left out
// of it, or past 2^64, where no address exists.
std::optional<std::uint64_t> address_of(const RelocationSectionView& section,
                                        const EntryView& entry) {
  if (!section.target_address || entry.offset > UINT64_MAX - *section.target_address)
    return std::nullopt;
  return *section.target_address + entry.offset;
}

// The table's columns hold every value they can take (a 64-bit number in 0x
// hex is 18 characters, a 32-bit type 10 digits), so that they line up
// whatever the object holds. The symbol's name, which has no bound, comes
// last, and a refusal has a line of its own below its entry.
constexpr std::size_t number_width = 18;
constexpr std::size_t type_width = 10;
constexpr std::size_t status_width = 7;

void add_cell(std::string& line, std::string_view text, std::size_t width) {
  line.append(text);
  line.append(width > text.size() ? width - text.size() : 0, ' ');
  line.push_back(' ');
}

void add_table_section(Output& out, const RelocationSectionView& section) {
  out.add("\nRelocation section '");
  out.add_printable(section.name);
  out.add("' at offset " + hex(section.offset) + " applies to '");
  out.add_printable(section.target);
  out.add("'");
  out.add(section.target_address ? " at " + hex(*section.target_address)
                                 : " (not allocated: image leaves it alone)");
  out.add(", " + std::to_string(section.count) +
          (section.count == 1 ? " entry:\n" : " entries:\n"));
  std::string& header = out.buffer();
  header.append("  ");
  for (const std::string_view column : {"Offset", "Address"})
    add_cell(header, column, number_width);
  add_cell(header, "Type", type_width);
  for (const std::string_view column : {"S", "S+A", "Holds"})
    add_cell(header, column, number_width);
  add_cell(header, "Status", status_width);
  header.append("Symbol+Addend\n");
}

void add_table_entry(Output& out, const RelocationSectionView& section, const EntryView& entry) {
  std::string& line = out.buffer();
  line.append("  ");
  add_cell(line, hex(entry.offset), number_width);
  add_cell(line, hex_or_dash(address_of(section, entry)), number_width);
  add_cell(line, std::to_string(entry.type), type_width);
  add_cell(line, hex_or_dash(entry.symbol_value), number_width);
  add_cell(line, hex_or_dash(entry.value), number_width);
  add_cell(line, hex_or_dash(entry.held), number_width);
  add_cell(line, entry.refusal ? "refused" : "ok", status_width);
  append_printable(line, entry.symbol_name);
  line.append(addend_text(entry.addend)).push_back('\n');
  if (entry.refusal) {
    line.append("      ");
    append_printable(line, *entry.refusal);
    line.push_back('\n');
  }
  out.flush_if_full();
}

// One JSON document written as it goes, straight into the output: nothing
// of an entry stays once it is written.
class JsonWriter {
public:
  explicit JsonWriter(Output& out) : out_(out) {}
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The name of the next member of the object being written: one of ours,
  // plain ASCII that needs no escape.
  void key(std::string_view name) {
    separate();
    out_.buffer().append(1, '"').append(name).append("\":");
    after_key_ = true;
  }
  // A string from the input; false when it was not UTF-8 and was changed.
  bool string(std::string_view text) {
    separate();
    const bool exact = append_json_string(out_.buffer(), text);
    out_.flush_if_full();
    return exact;
  }
  void number(std::uint64_t value) { literal(std::to_string(value)); }
  void boolean(bool value) { literal(value ? "true" : "false"); }
  void null() { literal("null"); }
  void hex_or_null(const std::optional<std::uint64_t>& value) {
    if (value)
      string(hex(*value));
    else
      null();
  }
  // A name, and its bytes in hex beside it when the string cannot hold them:
  // distinct names that are not UTF-8 would otherwise print the same.
  void name(std::string_view member, std::string_view text) {
    key(member);
    if (string(text))
      return;
    std::string bytes;
    constexpr std::string_view digits = "0123456789abcdef";
    for (const char letter : text) {
      const auto byte = static_cast<unsigned char>(letter);
      bytes.push_back(digits[byte >> 4U]);
      bytes.push_back(digits[byte & 0xfU]);
    }
    key(std::string(member) + "_bytes");
    string(bytes);
  }

private:
  void separate() {
    if (after_key_)
      after_key_ = false;
    else if (!first_.empty() && !first_.back())
      out_.buffer().push_back(',');
    if (!first_.empty())
      first_.back() = false;
  }
  void literal(std::string_view text) {
    separate();
    out_.add(text);
  }
  void open(char bracket) {
    separate();
    out_.buffer().push_back(bracket);
    first_.push_back(true);
  }
  void close(char bracket) {
    first_.pop_back();
    out_.add(std::string_view(&bracket, 1));
  }

  Output& out_;
  std::vector<bool> first_; // per open object or array: nothing in it yet
  bool after_key_ = false;
};

void add_json_section(JsonWriter& json, const RelocationSectionView& section) {
  json.begin_object();
  json.name("name", section.name);
  json.key("offset");
  json.string(hex(section.offset));
  json.key("kind");
  json.string(section.rela ? "RELA" : "REL");
  json.name("applies_to", section.target);
  json.key("address");
  json.hex_or_null(section.target_address);
  json.key("applied_by_image");
  json.boolean(section.target_address.has_value());
  json.key("count");
  json.number(section.count);
  json.key("entries");
  json.begin_array();
}

void add_json_entry(JsonWriter& json, const RelocationSectionView& section,
                    const EntryView& entry) {
  json.begin_object();
  json.key("index");
  json.number(entry.index);
  json.key("offset");
  json.string(hex(entry.offset));
  json.key("address");
  json.hex_or_null(address_of(section, entry));
  json.key("type");
  json.number(entry.type);
  json.key("symbol_index");
  json.number(entry.symbol);
  json.name("symbol", entry.symbol_name);
  json.key("addend");
  json.string(signed_hex(entry.addend));
  json.key("S");
  json.hex_or_null(entry.symbol_value);
  json.key("value");
  json.hex_or_null(entry.value);
  json.key("holds");
  json.hex_or_null(entry.held);
  json.key("ok");
  json.boolean(!entry.refusal.has_value());
  json.key("refusal");
  if (entry.refusal)
    json.string(*entry.refusal);
  else
    json.null();
  json.end_object();
}

// Refuses an output that is OBJECT itself or cannot be replaced, before any work.
bool outputs_replaceable(const ObjectCommand& command, const ReportLine& report) {
  for (const std::string* written : {&command.output, &command.map}) {
    if (written->empty())
      continue;
    if (name_one_file(*written, command.object)) {
      report(*written, "is OBJECT itself, which image never writes");
      return false;
    }
    if (auto replaceable = check_not_special_file(*written); !replaceable) {
      report(*written, describe(replaceable.error()));
      return false;
    }
  }
  return true;
}

} // namespace

ExitStatus make_image(const ObjectCommand& command, const ReportLine& report) {
  InputFile file;
  const auto object = load(command, file, report);
  if (!object || !outputs_replaceable(command, report))
    return ExitStatus::failure;
  auto image = object->build_image();
  if (!image) {
    report_problems(command, image.error(), report);
    return ExitStatus::failure;
  }
  // An image is data: it takes the object's read and write bits, never its execute or set-id ones.
  const mode_t mode = file.mode() & 0666;
  // Every output is written beside its target before any is renamed: both or neither.
  std::vector<PreparedFile> outputs;
  auto prepared = prepare_target(command.output, *image, mode, report);
  if (!prepared)
    return ExitStatus::failure;
  outputs.push_back(std::move(*prepared));
  if (!command.map.empty()) {
    prepared = prepare_target(command.map, as_bytes(map_text(*object)), mode, report);
    if (!prepared)
      return ExitStatus::failure;
    outputs.push_back(std::move(*prepared));
  }
  return commit_targets(outputs, report) ? ExitStatus::success : ExitStatus::failure;
}

ExitStatus list_relocations(const ObjectCommand& command, const ReportLine& report) {
  InputFile file;
  const auto object = load(command, file, report);
  if (!object)
    return ExitStatus::failure;
  Output out;
  bool all_applied = false;
  if (command.json) {
    JsonWriter json(out);
    bool in_section = false;
    json.begin_object();
    json.key("relocation_sections");
    json.begin_array();
    all_applied = object->list_relocations(
        [&](const RelocationSectionView& section) {
          if (std::exchange(in_section, true)) {
            json.end_array();
            json.end_object();
          }
          add_json_section(json, section);
        },
        [&](const RelocationSectionView& section, const EntryView& entry) {
          add_json_entry(json, section, entry);
        });
    if (in_section) {
      json.end_array();
      json.end_object();
    }
    json.end_array();
    json.end_object();
    out.add("\n");
  } else {
    all_applied = object->list_relocations(
        [&](const RelocationSectionView& section) { add_table_section(out, section); },
        [&](const RelocationSectionView& section, const EntryView& entry) {
          add_table_entry(out, section, entry);
        });
  }
  report_problems(command, object->problems(), report);
  if (!out.finish(report))
    return ExitStatus::failure;
  return all_applied && object->problems().empty() ? ExitStatus::success : ExitStatus::failure;
}

} // namespace skarn_elf_cli
