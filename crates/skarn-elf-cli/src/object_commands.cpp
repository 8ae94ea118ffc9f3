// SPDX-License-Identifier: MIT
#include "object_commands.hpp"

#include "diagnostics.hpp"
#include "file_io.hpp"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace skarn_elf_cli {

namespace {

// Whole-object failures have no place of their own; the object's name is it.
void report_problems(const ObjectCommand& command, const Problems& problems,
                     const ReportLine& report) {
  for (const Problem& problem : problems.kept)
    report(problem.where.empty() ? command.object : command.object + ": " + problem.where,
           problem.message);
}

std::optional<LoadedObject> load(const ObjectCommand& command, FileContents& file,
                                 const ReportLine& report) {
  auto read = read_file(command.object);
  if (!read) {
    report(command.object, describe(read.error()));
    return std::nullopt;
  }
  file = std::move(*read);
  auto loaded = LoadedObject::load(file.bytes, command.options);
  if (!loaded) {
    report_problems(command, loaded.error(), report);
    return std::nullopt;
  }
  return std::move(*loaded);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first{};
  struct stat second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string padded_hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
  return text;
}

std::string map_text(const LoadedObject& object) {
  std::string text = "Sections\n  Address            Size               Name\n";
  for (const PlacedSection& section : object.placed_sections())
    text += "  " + padded_hex(section.address) + " " + padded_hex(section.size) + " " +
            std::string(section.name) + (section.nobits ? " (NOBITS)\n" : "\n");
  text += "\nSymbols\n  Value              Name\n";
  for (const DefinedSymbol& symbol : object.defined_symbols())
    text += "  " + padded_hex(symbol.value) + " " + std::string(symbol.name) + "\n";
  return text;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex_or_dash(const std::optional<std::uint64_t>& value) {
  return value ? hex(*value) : "-";
}

// Standard output in large pieces; a write that fails is remembered.
class Output {
public:
  void add(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= (1U << 20))
      flush();
  }
  // Input bytes in a table cell are escaped, so that each entry stays one line.
  void add_printable(std::string_view text) { append_printable(buffer_, text); }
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
  char header[160];
  std::snprintf(header, sizeof header, "  %-10s %-18s %-4s %-28s %-18s %-18s %-18s %s\n", "Offset",
                "Address", "Type", "Symbol+Addend", "S", "S+A", "Holds", "Status");
  out.add(header);
}

// Where the entry's field lands in the image; nothing in a section left out of it.
std::optional<std::uint64_t> address_of(const RelocationSectionView& section,
                                        const EntryView& entry) {
  if (!section.target_address)
    return std::nullopt;
  return *section.target_address + entry.offset;
}

void add_table_entry(Output& out, const RelocationSectionView& section, const EntryView& entry) {
  const auto address = address_of(section, entry);
  std::string symbol;
  append_printable(symbol, entry.symbol_name);
  symbol += addend_text(entry.addend);
  char line[256];
  std::snprintf(line, sizeof line, "  %-10s %-18s %-4" PRIu32 " %-28s %-18s %-18s %-18s ",
                hex(entry.offset).c_str(), hex_or_dash(address).c_str(), entry.type, symbol.c_str(),
                hex_or_dash(entry.symbol_value).c_str(), hex_or_dash(entry.value).c_str(),
                hex_or_dash(entry.held).c_str());
  out.add(line);
  out.add_printable(entry.refusal ? *entry.refusal : "ok");
  out.add("\n");
}

using Json = nlohmann::ordered_json;

Json hex_or_null(const std::optional<std::uint64_t>& value) {
  return value ? Json(hex(*value)) : Json(nullptr);
}

// Names come from the file and may be any bytes; invalid UTF-8 becomes U+FFFD.
std::string dumped(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

int make_image(const ObjectCommand& command, const ReportLine& report) {
  FileContents file;
  const auto object = load(command, file, report);
  if (!object)
    return 1;
  for (const std::string* written : {&command.output, &command.map}) {
    if (written->empty())
      continue;
    if (same_file(*written, command.object)) {
      report(*written, "is OBJECT itself, which image never writes");
      return 1;
    }
    if (auto replaceable = check_not_special_file(*written); !replaceable) {
      report(*written, describe(replaceable.error()));
      return 1;
    }
  }
  auto image = object->build_image();
  if (!image) {
    report_problems(command, image.error(), report);
    return 1;
  }
  // An image is data: it takes the object's read and write bits, never its execute or set-id ones.
  const mode_t mode = file.mode & 0666;
  if (!replace_target(command.output, *image, mode, report))
    return 1;
  if (!command.map.empty() &&
      !replace_target(command.map, as_bytes(map_text(*object)), mode, report)) {
    report(command.map, "the image " + command.output + " was written, the map was not");
    return 1;
  }
  return 0;
}

int list_relocations(const ObjectCommand& command, const ReportLine& report) {
  FileContents file;
  const auto object = load(command, file, report);
  if (!object)
    return 1;
  Output out;
  bool first_section = true;
  bool first_entry = true;
  bool all_applied = false;
  if (command.json) {
    out.add("{\"relocation_sections\":[");
    all_applied = object->list_relocations(
        [&](const RelocationSectionView& section) {
          if (!first_section)
            out.add("]},");
          first_section = false;
          first_entry = true;
          Json header = {{"name", section.name},
                         {"offset", hex(section.offset)},
                         {"kind", section.rela ? "RELA" : "REL"},
                         {"applies_to", section.target},
                         {"address", hex_or_null(section.target_address)},
                         {"applied_by_image", section.target_address.has_value()},
                         {"count", section.count}};
          std::string text = dumped(header);
          text.pop_back();
          out.add(text);
          out.add(",\"entries\":[");
        },
        [&](const RelocationSectionView& section, const EntryView& entry) {
          const auto address = address_of(section, entry);
          const Json line = {{"index", entry.index},
                             {"offset", hex(entry.offset)},
                             {"address", hex_or_null(address)},
                             {"type", entry.type},
                             {"symbol_index", entry.symbol},
                             {"symbol", entry.symbol_name},
                             {"addend", hex(entry.addend)},
                             {"S", hex_or_null(entry.symbol_value)},
                             {"value", hex_or_null(entry.value)},
                             {"holds", hex_or_null(entry.held)},
                             {"ok", !entry.refusal.has_value()},
                             {"refusal", entry.refusal ? Json(*entry.refusal) : Json(nullptr)}};
          if (!first_entry)
            out.add(",");
          first_entry = false;
          out.add(dumped(line));
        });
    out.add(first_section ? "]}\n" : "]}]}\n");
  } else {
    all_applied = object->list_relocations(
        [&](const RelocationSectionView& section) { add_table_section(out, section); },
        [&](const RelocationSectionView& section, const EntryView& entry) {
          add_table_entry(out, section, entry);
        });
  }
  report_problems(command, object->problems(), report);
  if (!out.finish(report))
    return 1;
  return all_applied && object->problems().empty() ? 0 : 1;
}

} // namespace skarn_elf_cli
