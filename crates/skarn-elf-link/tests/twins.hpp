// SPDX-License-Identifier: MIT
// Twins for differential tests of the layout against GNU ld. One shape of
// objects (sections, symbols and the data fields that refer to symbols) is
// written twice: as Vortan objects through the test builder, and as x86-64
// assembly that `as --64` turns into objects of the same sections, sizes,
// alignments and symbols. The Vortan twins go through this linker, the x86-64
// ones through ld.bfd with the same script, and the layouts (every allocated
// output section's VMA, LMA and size, every symbol's value) are compared.
//
// Only data fields refer to symbols (`.long sym` / `.quad sym`, R_X86_64_32
// and R_X86_64_64 on x86-64, types 4 and 5 here), so that the twins link at
// any address. `ld.bfd --oformat elf64-little` keeps x86-64's own sections
// (PLT, GOT, properties) out of the layout.
//
//   twins::Shape shape = {{.name = "a",
//                          .sections = {{.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
//                                        .size = 8, .alignment = 4}},
//                          .symbols = {twins::label("_start", ".text", 0)}}};
//   EXPECT_TRUE(twins::agree_with_gnu_ld(shape, "SECTIONS { . = 0x1000; ... }",
//                                        {.configure = twins::use_script}));
#pragma once

#include "archive_builder.hpp"
#include "link.hpp"
#include "object_builder.hpp"
#include "script.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <elf.h>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace twins {

// --- The shape -------------------------------------------------------------

struct SectionShape {
  std::string name{};
  std::uint64_t flags = SHF_ALLOC; // of SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR; 0: not allocated
  std::uint32_t type =
      SHT_PROGBITS; // PROGBITS, NOBITS, NOTE, INIT_ARRAY, FINI_ARRAY, PREINIT_ARRAY
  std::uint64_t size = 0;
  std::uint64_t alignment = 1; // a power of two
  std::vector<std::uint8_t>
      bytes{}; // the first bytes of the contents, the rest zero; none for NOBITS
};

enum class Binding : std::uint8_t { local, global, weak };
enum class Place : std::uint8_t { section, absolute, common, undefined };

struct SymbolShape {
  std::string name{};
  Binding binding = Binding::global;
  Place place = Place::section;
  std::string section{};   // Place::section: a section of the same object
  std::uint64_t value = 0; // the offset in the section, the absolute value, or a common's alignment
  std::uint64_t size = 0;  // st_size; a common's size
  std::uint8_t type = STT_NOTYPE; // STT_NOTYPE, STT_OBJECT or STT_FUNC (commons are objects)
};

// A field of `width` bytes at `offset` in `section` that holds symbol + addend.
// A symbol the object does not list is an undefined global, as an assembler
// makes it.
struct Reference {
  std::string section{};
  std::uint64_t offset = 0;
  std::string symbol{};
  unsigned width = 8; // 4 or 8
  std::int64_t addend = 0;
};

struct ObjectShape {
  std::string name{};    // "a": a.o, and a.s for its twin
  std::string archive{}; // empty: on the command line; else a member of this archive ("libc.a")
  std::vector<SectionShape> sections{};
  std::vector<SymbolShape> symbols{};
  std::vector<Reference> references{};
};

// The objects in command-line order; an archive stands where its first member does.
using Shape = std::vector<ObjectShape>;

inline SymbolShape label(std::string name, std::string section, std::uint64_t offset,
                         Binding binding = Binding::global) {
  return {std::move(name), binding, Place::section, std::move(section), offset};
}
inline SymbolShape absolute(std::string name, std::uint64_t value,
                            Binding binding = Binding::global) {
  return {std::move(name), binding, Place::absolute, {}, value};
}
inline SymbolShape common(std::string name, std::uint64_t size, std::uint64_t alignment) {
  return {std::move(name), Binding::global, Place::common, {}, alignment, size, STT_OBJECT};
}
inline SymbolShape undefined(std::string name, Binding binding = Binding::global) {
  return {std::move(name), binding, Place::undefined};
}

namespace detail {

constexpr std::uint64_t known_flags = SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR;

inline bool power_of_two(std::uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Names both an assembler line and a script can carry as they are.
inline bool plain_name(std::string_view name, bool section) {
  if (name.empty() || (!section && name.front() >= '0' && name.front() <= '9'))
    return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$';
  });
}

inline const SectionShape* find_section(const ObjectShape& object, std::string_view name) {
  for (const SectionShape& section : object.sections)
    if (section.name == name)
      return &section;
  return nullptr;
}

// What an assembler's object holds: .text, .data and .bss first, as it
// always makes them (empty unless the shape says otherwise), then the
// shape's other sections in order.
inline std::vector<SectionShape> object_sections(const ObjectShape& object) {
  std::vector<SectionShape> sections = {
      {".text", SHF_ALLOC | SHF_EXECINSTR, SHT_PROGBITS},
      {".data", SHF_ALLOC | SHF_WRITE, SHT_PROGBITS},
      {".bss", SHF_ALLOC | SHF_WRITE, SHT_NOBITS},
  };
  for (SectionShape& standard : sections)
    if (const SectionShape* given = find_section(object, standard.name))
      standard = *given;
  for (const SectionShape& section : object.sections)
    if (section.name != ".text" && section.name != ".data" && section.name != ".bss")
      sections.push_back(section);
  return sections;
}

// The shape's symbols, locals first, then the undefined globals that only
// references name, in the order of their first reference.
inline std::vector<SymbolShape> object_symbols(const ObjectShape& object) {
  std::vector<SymbolShape> symbols;
  for (const SymbolShape& symbol : object.symbols)
    if (symbol.binding == Binding::local)
      symbols.push_back(symbol);
  for (const SymbolShape& symbol : object.symbols)
    if (symbol.binding != Binding::local)
      symbols.push_back(symbol);
  for (const Reference& reference : object.references)
    if (std::ranges::none_of(symbols,
                             [&](const SymbolShape& s) { return s.name == reference.symbol; }))
      symbols.push_back(undefined(reference.symbol));
  return symbols;
}

inline std::expected<void, std::string> check_object(const ObjectShape& object) {
  const std::string where = "object '" + object.name + "': ";
  const auto fail = [&](const std::string& message) { return std::unexpected(where + message); };
  if (!plain_name(object.name, true))
    return fail("a file name needs letters, digits, '_', '.' or '$'");
  if (!object.archive.empty() && !plain_name(object.archive, true))
    return fail("archive '" + object.archive + "' needs letters, digits, '_', '.' or '$'");
  std::set<std::string> names;
  for (const SectionShape& section : object.sections) {
    const std::string what = "section '" + section.name + "': ";
    if (!plain_name(section.name, true))
      return fail(what + "a name needs letters, digits, '_', '.' or '$'");
    if (!names.insert(section.name).second)
      return fail(what + "named twice");
    if ((section.flags & ~known_flags) != 0)
      return fail(what + "only SHF_ALLOC, SHF_WRITE and SHF_EXECINSTR are written");
    if (!power_of_two(section.alignment))
      return fail(what + "alignment is not a power of two");
    if (section.bytes.size() > section.size)
      return fail(what + "more bytes than its size");
    switch (section.type) {
    case SHT_PROGBITS:
    case SHT_NOTE:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY: break;
    case SHT_NOBITS:
      if (!section.bytes.empty())
        return fail(what + "NOBITS has no bytes");
      break;
    default: return fail(what + "type " + std::to_string(section.type) + " is not written");
    }
  }
  const std::vector<SectionShape> sections = object_sections(object);
  const auto section_of = [&](std::string_view name) -> const SectionShape* {
    for (const SectionShape& section : sections)
      if (section.name == name)
        return &section;
    return nullptr;
  };
  names.clear();
  std::multimap<std::string, std::uint64_t> labels;
  for (const SymbolShape& symbol : object.symbols) {
    const std::string what = "symbol '" + symbol.name + "': ";
    // An assembler keeps no .L symbol in its object.
    if (!plain_name(symbol.name, false) || symbol.name.starts_with(".L"))
      return fail(what + "a name needs letters, digits, '_', '.' or '$' and no leading .L");
    if (!names.insert(symbol.name).second)
      return fail(what + "named twice");
    if (symbol.type != STT_NOTYPE && symbol.type != STT_OBJECT && symbol.type != STT_FUNC)
      return fail(what + "only NOTYPE, OBJECT and FUNC are written");
    switch (symbol.place) {
    case Place::section: {
      const SectionShape* section = section_of(symbol.section);
      if (section == nullptr)
        return fail(what + "no section '" + symbol.section + "'");
      if (symbol.value > section->size)
        return fail(what + "past the end of its section");
      labels.emplace(symbol.section, symbol.value);
      break;
    }
    case Place::absolute: break;
    case Place::common:
      if (symbol.binding != Binding::global)
        return fail(what + "a common symbol is global");
      if (!power_of_two(symbol.value) || symbol.size == 0)
        return fail(what + "a common symbol needs a size and a power-of-two alignment");
      break;
    case Place::undefined:
      if (symbol.binding == Binding::local)
        return fail(what + "an undefined symbol is global or weak");
      // An assembler writes no weak undefined symbol that nothing refers to.
      if (symbol.binding == Binding::weak &&
          std::ranges::none_of(object.references,
                               [&](const Reference& r) { return r.symbol == symbol.name; }))
        return fail(what + "a weak undefined symbol needs a reference");
      break;
    }
  }
  std::vector<const Reference*> fields;
  for (const Reference& reference : object.references) {
    const std::string what =
        "reference at '" + reference.section + "'+" + std::to_string(reference.offset) + ": ";
    const SectionShape* section = section_of(reference.section);
    if (section == nullptr)
      return fail(what + "no such section");
    if (section->type == SHT_NOBITS)
      return fail(what + "a NOBITS section holds no field");
    if (reference.width != 4 && reference.width != 8)
      return fail(what + "a field is 4 or 8 bytes");
    if (reference.offset > section->size || section->size - reference.offset < reference.width)
      return fail(what + "past the end of its section");
    if (reference.offset < section->bytes.size())
      return fail(what + "over the section's given bytes");
    if (!plain_name(reference.symbol, false) || reference.symbol.starts_with(".L"))
      return fail(what + "symbol '" + reference.symbol + "' cannot be named");
    if (reference.addend == INT64_MIN)
      return fail(what + "addend out of range");
    for (const Reference* other : fields)
      if (other->section == reference.section &&
          other->offset < reference.offset + reference.width &&
          reference.offset < other->offset + other->width)
        return fail(what + "overlaps another field");
    // Labels are written between fields, never inside one.
    const auto [first, last] = labels.equal_range(reference.section);
    for (auto label = first; label != last; ++label)
      if (label->second > reference.offset && label->second < reference.offset + reference.width)
        return fail(what + "a label lies inside the field");
    fields.push_back(&reference);
  }
  return {};
}

} // namespace detail

// Whether both twins can be written for `shape`: the first problem found.
inline std::expected<void, std::string> check(const Shape& shape) {
  std::set<std::string> files;
  for (const ObjectShape& object : shape) {
    if (auto checked = detail::check_object(object); !checked)
      return checked;
    if (!files.insert(object.name + ".o").second)
      return std::unexpected("object '" + object.name + "': named twice");
  }
  for (const ObjectShape& object : shape)
    if (!object.archive.empty() && files.contains(object.archive))
      return std::unexpected("archive '" + object.archive + "' has an object's name");
  return {};
}

// --- The twins ------------------------------------------------------------

// The Vortan object of `object`, sections in the order its twin has them.
inline test_objects::Builder vortan_object(const ObjectShape& object) {
  test_objects::Builder builder(true);
  const std::vector<SectionShape> sections = detail::object_sections(object);
  std::map<std::string, std::uint32_t> index;
  for (const SectionShape& section : sections) {
    test_objects::Section out;
    out.name = section.name;
    out.type = section.type;
    out.flags = section.flags;
    out.align = section.alignment;
    if (section.type == SHT_NOBITS) {
      out.nobits_size = section.size;
    } else {
      out.bytes = section.bytes;
      out.bytes.resize(static_cast<std::size_t>(section.size), 0);
    }
    // An assembler gives arrays of pointers their entry size.
    if (section.type == SHT_INIT_ARRAY || section.type == SHT_FINI_ARRAY ||
        section.type == SHT_PREINIT_ARRAY)
      out.entsize = 8;
    index[section.name] = builder.section(std::move(out));
  }
  std::map<std::string, std::uint32_t> symbol_index;
  for (const SymbolShape& symbol : detail::object_symbols(object)) {
    const auto bind = static_cast<std::uint8_t>(symbol.binding == Binding::local  ? STB_LOCAL
                                                : symbol.binding == Binding::weak ? STB_WEAK
                                                                                  : STB_GLOBAL);
    std::uint16_t shndx = SHN_UNDEF;
    switch (symbol.place) {
    case Place::section: shndx = static_cast<std::uint16_t>(index.at(symbol.section)); break;
    case Place::absolute: shndx = SHN_ABS; break;
    case Place::common: shndx = SHN_COMMON; break;
    case Place::undefined: break;
    }
    const auto type = symbol.place == Place::common ? std::uint8_t{STT_OBJECT} : symbol.type;
    const std::uint64_t value = symbol.place == Place::undefined ? 0 : symbol.value;
    symbol_index[symbol.name] =
        builder.symbol({symbol.name, bind, type, shndx, value, 0,
                        symbol.place == Place::undefined ? 0 : symbol.size});
  }
  for (const SectionShape& section : sections) {
    std::vector<test_objects::Entry> entries;
    for (const Reference& reference : object.references)
      if (reference.section == section.name)
        entries.push_back({reference.offset, reference.width == 4 ? 4U : 5U,
                           symbol_index.at(reference.symbol), reference.addend});
    if (!entries.empty())
      builder.relocations(".rela" + section.name, true, index.at(section.name), entries);
  }
  return builder;
}

namespace detail {

inline std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

inline std::string section_directive(const SectionShape& section) {
  std::string flags;
  if ((section.flags & SHF_ALLOC) != 0)
    flags += 'a';
  if ((section.flags & SHF_WRITE) != 0)
    flags += 'w';
  if ((section.flags & SHF_EXECINSTR) != 0)
    flags += 'x';
  const char* type = "@progbits";
  switch (section.type) {
  case SHT_NOBITS: type = "@nobits"; break;
  case SHT_NOTE: type = "@note"; break;
  case SHT_INIT_ARRAY: type = "@init_array"; break;
  case SHT_FINI_ARRAY: type = "@fini_array"; break;
  case SHT_PREINIT_ARRAY: type = "@preinit_array"; break;
  default: break;
  }
  return "\t.section " + section.name + ",\"" + flags + "\"," + type + "\n";
}

// `count` bytes of `section` from `from`: its given bytes, then zeros.
inline void contents(std::string& out, const SectionShape& section, std::uint64_t from,
                     std::uint64_t count) {
  const std::uint64_t given = std::min<std::uint64_t>(section.bytes.size(), from + count);
  for (std::uint64_t at = from; at < given; at += 16) {
    out += "\t.byte ";
    for (std::uint64_t i = at; i < std::min(given, at + 16); ++i)
      out += (i == at ? "" : ",") + std::to_string(section.bytes[static_cast<std::size_t>(i)]);
    out += '\n';
  }
  const std::uint64_t zeros_from = std::max(from, given);
  if (from + count > zeros_from)
    out += "\t.zero " + std::to_string(from + count - zeros_from) + "\n";
}

} // namespace detail

// The x86-64 assembly of `object`'s twin, for `as --64`.
inline std::string x86_assembly(const ObjectShape& object) {
  std::string out = "# " + object.name + ": the x86-64 twin of a Vortan object\n";
  const std::vector<SymbolShape> symbols = detail::object_symbols(object);
  for (const SectionShape& section : detail::object_sections(object)) {
    out += detail::section_directive(section);
    if (section.alignment > 1)
      out += "\t.balign " + std::to_string(section.alignment) + "\n";
    // Stops: where a label stands or a field begins, and the end.
    std::set<std::uint64_t> stops = {section.size};
    for (const SymbolShape& symbol : symbols)
      if (symbol.place == Place::section && symbol.section == section.name)
        stops.insert(symbol.value);
    std::map<std::uint64_t, const Reference*> fields;
    for (const Reference& reference : object.references)
      if (reference.section == section.name) {
        fields[reference.offset] = &reference;
        stops.insert(reference.offset);
      }
    std::uint64_t at = 0;
    for (const std::uint64_t stop : stops) {
      if (stop < at)
        continue; // inside a field just written
      detail::contents(out, section, at, stop - at);
      at = stop;
      for (const SymbolShape& symbol : symbols)
        if (symbol.place == Place::section && symbol.section == section.name &&
            symbol.value == stop)
          out += symbol.name + ":\n";
      if (const auto field = fields.find(stop); field != fields.end()) {
        const Reference& reference = *field->second;
        out += std::string(reference.width == 4 ? "\t.long " : "\t.quad ") + reference.symbol;
        if (reference.addend != 0)
          out += (reference.addend < 0 ? "-" : "+") +
                 std::to_string(reference.addend < 0 ? -reference.addend : reference.addend);
        out += '\n';
        at += reference.width;
      }
    }
  }
  for (const SymbolShape& symbol : symbols) {
    if (symbol.place == Place::common) {
      out += "\t.comm " + symbol.name + "," + std::to_string(symbol.size) + "," +
             std::to_string(symbol.value) + "\n";
      continue;
    }
    if (symbol.binding == Binding::global)
      out += "\t.globl " + symbol.name + "\n";
    else if (symbol.binding == Binding::weak)
      out += "\t.weak " + symbol.name + "\n";
    if (symbol.place == Place::absolute)
      out += "\t.set " + symbol.name + ", " + detail::hex(symbol.value) + "\n";
    if (symbol.place == Place::undefined)
      continue;
    if (symbol.type == STT_OBJECT)
      out += "\t.type " + symbol.name + ",@object\n";
    else if (symbol.type == STT_FUNC)
      out += "\t.type " + symbol.name + ",@function\n";
    if (symbol.size != 0)
      out += "\t.size " + symbol.name + ", " + std::to_string(symbol.size) + "\n";
  }
  return out;
}

// --- Running binutils -----------------------------------------------------

struct CommandResult {
  int status = -1; // the exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `command` through the shell in folder `dir`, its output and errors
// kept apart in files beside it.
inline CommandResult run_in(const std::filesystem::path& dir, const std::string& command) {
  const std::filesystem::path out = dir / ".command.out";
  const std::filesystem::path err = dir / ".command.err";
  const int raw = std::system(("cd " + shell_quoted(dir.string()) + " && " + command + " >" +
                               shell_quoted(out.string()) + " 2>" + shell_quoted(err.string()))
                                  .c_str());
  CommandResult result;
  result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_text(out);
  result.err = read_text(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

// A folder of its own under the test's temporary folder, removed with this
// object unless SKARN_TWINS_KEEP is set (then its path goes to stderr).
class ScratchFolder {
public:
  ScratchFolder() {
    std::string pattern = testing::TempDir() + "skarn-twins-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (path_.empty())
      return;
    if (std::getenv("SKARN_TWINS_KEEP") != nullptr) {
      std::fprintf(stderr, "twins kept in %s\n", path_.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Both twins of a shape in a scratch folder: vortan/ and x86/ hold the
// objects, the archives and the script under the same names, so that file
// patterns of a script and messages name the same files; each linker runs
// in its own folder.
struct Twins {
  ScratchFolder scratch;
  std::vector<std::string> inputs;  // command-line order, names relative to either folder
  std::vector<std::string> objects; // every object, archive members included: "a.o"
  bool has_script = false;

  [[nodiscard]] std::filesystem::path vortan() const { return scratch.path() / "vortan"; }
  [[nodiscard]] std::filesystem::path x86() const { return scratch.path() / "x86"; }
  // The script's path among the Vortan twins; empty without one.
  [[nodiscard]] std::filesystem::path vortan_script() const {
    return has_script ? vortan() / "script.ld" : std::filesystem::path();
  }
};

namespace detail {

// Some builds of as write .note.gnu.property unless told not to, and only
// those since binutils 2.31 can be told.
inline bool assembler_has_used_note() {
  static const bool has = [] {
    const ScratchFolder scratch;
    const CommandResult help = run_in(scratch.path(), "as --help");
    return help.out.find("-mx86-used-note") != std::string::npos;
  }();
  return has;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  test_objects::write_file(path.string(), bytes);
}

} // namespace detail

// Writes both twins of `shape` (and `script`, unless empty, as script.ld) and
// assembles the x86-64 ones; the error says what was wrong with the shape or
// what as or ar said.
inline std::expected<Twins, std::string> write_twins(const Shape& shape,
                                                     std::string_view script = {}) {
  if (auto checked = check(shape); !checked)
    return std::unexpected(checked.error());
  Twins twins;
  if (twins.scratch.path().empty())
    return std::unexpected("cannot make a scratch folder");
  std::filesystem::create_directory(twins.vortan());
  std::filesystem::create_directory(twins.x86());
  if (!script.empty()) {
    std::ofstream(twins.vortan() / "script.ld") << script;
    std::ofstream(twins.x86() / "script.ld") << script;
    twins.has_script = true;
  }
  const std::string note = detail::assembler_has_used_note() ? " -mx86-used-note=no" : "";
  std::map<std::string, test_objects::ArchiveBuilder> vortan_archives;
  std::map<std::string, std::vector<std::string>> x86_members;
  for (const ObjectShape& object : shape) {
    const std::string file = object.name + ".o";
    twins.objects.push_back(file);
    const test_objects::Builder builder = vortan_object(object);
    std::ofstream(twins.x86() / (object.name + ".s")) << x86_assembly(object);
    const CommandResult assembled =
        run_in(twins.x86(), "as --64" + note + " -o " + shell_quoted(file) + " " +
                                shell_quoted(object.name + ".s"));
    // A warning means the twin is not the shape asked for.
    if (assembled.status != 0 || !assembled.err.empty())
      return std::unexpected("as on " + object.name + ".s: " + assembled.err);
    // Members too lie loose beside their archive, as the assembler left them.
    detail::write_bytes(twins.vortan() / file, builder.bytes());
    if (object.archive.empty()) {
      twins.inputs.push_back(file);
      continue;
    }
    if (std::ranges::find(twins.inputs, object.archive) == twins.inputs.end())
      twins.inputs.push_back(object.archive);
    // The index lists what `ar s` lists: every defined global, commons too.
    std::vector<std::string> defined;
    for (const test_objects::Symbol& symbol : builder.symbols())
      if (symbol.bind != STB_LOCAL && symbol.section != SHN_UNDEF)
        defined.push_back(symbol.name);
    vortan_archives[object.archive].member(file, builder.bytes(), defined);
    x86_members[object.archive].push_back(file);
  }
  for (const auto& [archive, builder] : vortan_archives)
    detail::write_bytes(twins.vortan() / archive, builder.bytes());
  for (const auto& [archive, members] : x86_members) {
    std::string command = "ar rcsD " + shell_quoted(archive);
    for (const std::string& member : members)
      command += " " + shell_quoted(member);
    if (const CommandResult made = run_in(twins.x86(), command); made.status != 0)
      return std::unexpected("ar on " + archive + ": " + made.err);
  }
  return twins;
}

// --- Layouts --------------------------------------------------------------

struct LaidSection {
  std::string name;
  std::uint32_t type = 0;  // SHT_*
  std::uint64_t flags = 0; // of SHF_ALLOC, SHF_WRITE and SHF_EXECINSTR only
  std::uint64_t address = 0;
  std::uint64_t load_address = 0;
  std::uint64_t size = 0;
  bool operator==(const LaidSection&) const = default;
};

struct LaidSymbol {
  std::string name;
  std::uint64_t value = 0;
  auto operator<=>(const LaidSymbol&) const = default;
};

// What the differential compares: the entry point, every allocated output
// section, and every defined symbol but section and file symbols, by name
// and value. (GNU ld keeps a weak undefined symbol in its table, at 0; it
// says nothing of the layout.)
struct Layout {
  std::uint64_t entry = 0;
  std::vector<LaidSection> sections; // in section header order
  std::vector<LaidSymbol> symbols;   // by name, then value

  [[nodiscard]] const LaidSection* section(std::string_view name) const {
    for (const LaidSection& section : sections)
      if (section.name == name)
        return &section;
    return nullptr;
  }
  // The value of the one symbol of that name; nothing when there is none or several.
  [[nodiscard]] std::optional<std::uint64_t> symbol(std::string_view name) const {
    std::optional<std::uint64_t> found;
    for (const LaidSymbol& symbol : symbols)
      if (symbol.name == name) {
        if (found)
          return std::nullopt;
        found = symbol.value;
      }
    return found;
  }
  // Leaves out what a test does not compare, such as symbols only one linker defines.
  Layout& drop_sections(const std::function<bool(const LaidSection&)>& drop) {
    std::erase_if(sections, drop);
    return *this;
  }
  Layout& drop_symbols(const std::function<bool(const LaidSymbol&)>& drop) {
    std::erase_if(symbols, drop);
    return *this;
  }
};

inline std::string type_name(std::uint32_t type) {
  switch (type) {
  case SHT_PROGBITS: return "PROGBITS";
  case SHT_NOBITS: return "NOBITS";
  case SHT_NOTE: return "NOTE";
  case SHT_INIT_ARRAY: return "INIT_ARRAY";
  case SHT_FINI_ARRAY: return "FINI_ARRAY";
  case SHT_PREINIT_ARRAY: return "PREINIT_ARRAY";
  default: return "type " + detail::hex(type);
  }
}

inline std::string flag_letters(std::uint64_t flags) {
  std::string letters;
  if ((flags & SHF_WRITE) != 0)
    letters += 'W';
  if ((flags & SHF_ALLOC) != 0)
    letters += 'A';
  if ((flags & SHF_EXECINSTR) != 0)
    letters += 'X';
  return letters;
}

// Our executable's layout, as read back from GNU ld's would be.
inline Layout layout_of(const skarn_elf_link::Executable& executable) {
  Layout layout;
  layout.entry = executable.entry;
  for (const skarn_elf_link::OutputSection& section : executable.sections)
    if ((section.flags & SHF_ALLOC) != 0)
      layout.sections.push_back({section.name, section.type, section.flags & detail::known_flags,
                                 section.address, section.load_address, section.size});
  for (const skarn_elf_link::OutputSymbol& symbol : executable.symbols)
    if (!symbol.name.empty() && symbol.type != STT_SECTION && symbol.type != STT_FILE)
      layout.symbols.push_back({std::string(symbol.name), symbol.value});
  std::ranges::sort(layout.symbols);
  return layout;
}

namespace detail {

inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), {}};
}

inline std::optional<std::uint64_t> hex_number(std::string_view text) {
  if (text.starts_with("0x"))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 16)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0)
      return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

inline std::optional<std::uint32_t> type_number(std::string_view name) {
  constexpr std::array<std::uint32_t, 6> types = {
      SHT_PROGBITS, SHT_NOBITS, SHT_NOTE, SHT_INIT_ARRAY, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY};
  for (const std::uint32_t type : types)
    if (type_name(type) == name)
      return type;
  return std::nullopt;
}

struct HeaderRow {
  std::string name;
  std::string type;
  std::string flags;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
};

struct SymbolRow {
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::string type, bind, section, name; // section: UND, ABS, COM or a section's name
};

// What readelf -h -S -s -W lists: the null section and symbol left out.
struct Listing {
  std::uint64_t entry = 0;
  std::vector<HeaderRow> sections;
  std::vector<SymbolRow> symbols;
};

// readelf -S -W's row after "[Nr]": Name Type Address Off Size ES Flg Lk Inf Al,
// Flg possibly blank.
inline std::optional<HeaderRow> header_row(const std::string& line) {
  const std::size_t bracket = line.find(']');
  if (bracket == std::string::npos)
    return std::nullopt;
  const std::vector<std::string> fields = words(line.substr(bracket + 1));
  if (fields.size() != 9 && fields.size() != 10)
    return std::nullopt;
  const auto address = hex_number(fields[2]);
  const auto size = hex_number(fields[4]);
  const auto alignment = fields.back().find_first_not_of("0123456789") == std::string::npos
                             ? std::optional<std::uint64_t>(std::stoull(fields.back()))
                             : std::nullopt;
  if (!address || !size || !alignment)
    return std::nullopt;
  return HeaderRow{fields[0], fields[1], fields.size() == 10 ? fields[6] : "",
                   *address,  *size,     *alignment};
}

inline std::expected<Listing, std::string> readelf_listing(const std::filesystem::path& file) {
  const CommandResult listed =
      run_in(file.parent_path(), "readelf -h -S -s -W " + shell_quoted(file.string()));
  if (listed.status != 0 || !listed.err.empty())
    return std::unexpected("readelf on " + file.filename().string() + ": " + listed.err);
  Listing listing;
  std::vector<std::string> names; // by index, for the symbols' Ndx
  std::istringstream lines(listed.out);
  std::string line;
  std::string in;
  while (std::getline(lines, line)) {
    if (line.starts_with("  Entry point address:")) {
      const auto entry = hex_number(words(line).back());
      if (!entry)
        return std::unexpected("readelf's entry: " + line);
      listing.entry = *entry;
      continue;
    }
    if (line.starts_with("Section Headers:") || line.starts_with("Symbol table '.symtab'")) {
      in = line.substr(0, 3);
      std::getline(lines, line); // the column names
      continue;
    }
    if (line.empty() || line.starts_with("Key to Flags") || line.starts_with("Symbol table")) {
      in.clear();
      continue;
    }
    if (in == "Sec") {
      if (line.starts_with("  [ 0]")) {
        names.emplace_back();
        continue;
      }
      const auto row = header_row(line);
      if (!row)
        return std::unexpected("readelf's section row: " + line);
      names.push_back(row->name);
      listing.sections.push_back(*row);
    } else if (in == "Sym") {
      // Num: Value Size Type Bind Vis Ndx Name; the null symbol has no name.
      const std::vector<std::string> fields = words(line);
      if (fields.size() == 7 && fields[0] == "0:")
        continue;
      const auto value = fields.size() >= 7 ? hex_number(fields[1]) : std::nullopt;
      if (!value || fields[2].find_first_not_of("0123456789") != std::string::npos)
        return std::unexpected("readelf's symbol row: " + line);
      std::string section = fields[6];
      if (section.find_first_not_of("0123456789") == std::string::npos) {
        const std::size_t index = std::stoull(section);
        section = index < names.size() ? names[index] : "section " + fields[6];
      }
      listing.symbols.push_back({*value, std::stoull(fields[2]), fields[3], fields[4], section,
                                 fields.size() > 7 ? fields[7] : ""});
    }
  }
  return listing;
}

} // namespace detail

// GNU ld's layout of `elf`: sections, flags and symbols from readelf, load
// addresses from objdump -h, which works them out of the program headers as
// loaders do (a section in no segment is loaded at its address).
inline std::expected<Layout, std::string> gnu_layout(const std::filesystem::path& elf) {
  const auto listing = detail::readelf_listing(elf);
  if (!listing)
    return std::unexpected(listing.error());
  const CommandResult headers =
      run_in(elf.parent_path(), "objdump -h -w " + shell_quoted(elf.string()));
  if (headers.status != 0 || !headers.err.empty())
    return std::unexpected("objdump: " + headers.err);

  // objdump's rows: Idx Name Size VMA LMA File-off Algn Flags...
  std::multimap<std::string, std::uint64_t> loads;
  std::istringstream lines(headers.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = detail::words(line);
    if (fields.size() < 7 || fields[0].find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto lma = detail::hex_number(fields[4]);
    if (!lma)
      return std::unexpected("objdump's row: " + line);
    loads.emplace(fields[1], *lma);
  }

  Layout layout;
  layout.entry = listing->entry;
  for (const detail::HeaderRow& row : listing->sections) {
    if (row.flags.find('A') == std::string::npos)
      continue;
    const auto type = detail::type_number(row.type);
    if (!type)
      return std::unexpected("section " + row.name + " of type " + row.type +
                             ", which the layout does not compare");
    LaidSection section{row.name, *type, 0, row.address, row.address, row.size};
    for (const char letter : row.flags)
      section.flags |= letter == 'A'   ? std::uint64_t{SHF_ALLOC}
                       : letter == 'W' ? std::uint64_t{SHF_WRITE}
                       : letter == 'X' ? std::uint64_t{SHF_EXECINSTR}
                                       : 0;
    // The same name twice takes objdump's rows in their order.
    if (const auto load = loads.find(row.name); load != loads.end()) {
      section.load_address = load->second;
      loads.erase(load);
    }
    layout.sections.push_back(section);
  }
  for (const detail::SymbolRow& symbol : listing->symbols)
    if (!symbol.name.empty() && symbol.type != "SECTION" && symbol.type != "FILE" &&
        symbol.section != "UND")
      layout.symbols.push_back({symbol.name, symbol.value});
  std::ranges::sort(layout.symbols);
  return layout;
}

// What makes two objects twins, as readelf shows it: every section but the
// symbol, string and relocation tables (name, type, flags, size, alignment),
// and every symbol but section and file symbols (name, type, binding, the
// section's name or UND/ABS/COM, value, size), symbols sorted by name.
inline std::expected<std::vector<std::string>, std::string>
object_summary(const std::filesystem::path& object) {
  const auto listing = detail::readelf_listing(object);
  if (!listing)
    return std::unexpected(listing.error());
  std::vector<std::string> lines;
  for (const detail::HeaderRow& row : listing->sections)
    if (row.type != "RELA" && row.type != "REL" && row.type != "SYMTAB" && row.type != "STRTAB")
      lines.push_back("section " + row.name + " " + row.type + " " + row.flags + " size " +
                      detail::hex(row.size) + " align " + std::to_string(row.alignment));
  std::vector<std::string> symbols;
  for (const detail::SymbolRow& symbol : listing->symbols)
    if (symbol.type != "SECTION" && symbol.type != "FILE")
      symbols.push_back("symbol " + symbol.name + " " + symbol.type + " " + symbol.bind + " " +
                        symbol.section + " " + detail::hex(symbol.value) + " size " +
                        std::to_string(symbol.size));
  std::ranges::sort(symbols);
  lines.insert(lines.end(), symbols.begin(), symbols.end());
  return lines;
}

// Whether every object's twins have one shape, as object_summary sees it.
inline testing::AssertionResult twins_agree(const Twins& twins) {
  for (const std::string& object : twins.objects) {
    const auto vortan = object_summary(twins.vortan() / object);
    const auto x86 = object_summary(twins.x86() / object);
    if (!vortan || !x86)
      return testing::AssertionFailure() << (vortan ? x86.error() : vortan.error());
    if (*vortan != *x86) {
      auto failure = testing::AssertionFailure() << "the twins of " << object << " differ:\n";
      for (const std::string& line : *vortan)
        if (std::ranges::find(*x86, line) == x86->end())
          failure << "  Vortan only: " << line << "\n";
      for (const std::string& line : *x86)
        if (std::ranges::find(*vortan, line) == vortan->end())
          failure << "  x86-64 only: " << line << "\n";
      return failure;
    }
  }
  return testing::AssertionSuccess();
}

// --- Comparing ------------------------------------------------------------

inline std::string describe(const LaidSection& section) {
  return section.name + " " + type_name(section.type) + " " + flag_letters(section.flags) +
         " VMA " + detail::hex(section.address) + " LMA " + detail::hex(section.load_address) +
         " size " + detail::hex(section.size);
}

// Every difference between `ours` and `gnu`, one line each, sections matched
// by name (the n-th of a name with the n-th), symbols by name and value.
inline std::vector<std::string> differences(const Layout& ours, const Layout& gnu) {
  std::vector<std::string> found;
  const auto hex = detail::hex;
  if (ours.entry != gnu.entry)
    found.push_back("entry: ours " + hex(ours.entry) + ", GNU ld's " + hex(gnu.entry));
  std::vector<bool> matched(gnu.sections.size(), false);
  for (const LaidSection& mine : ours.sections) {
    std::size_t at = 0;
    while (at < gnu.sections.size() && (matched[at] || gnu.sections[at].name != mine.name))
      ++at;
    if (at == gnu.sections.size()) {
      found.push_back("section " + mine.name + ": only ours (" + describe(mine) + ")");
      continue;
    }
    matched[at] = true;
    const LaidSection& theirs = gnu.sections[at];
    const auto field = [&](const char* what, const std::string& a, const std::string& b) {
      if (a == b)
        return;
      std::string line = "section " + mine.name + ": ";
      line.append(what).append(" ours ").append(a).append(", GNU ld's ").append(b);
      found.push_back(std::move(line));
    };
    field("type", type_name(mine.type), type_name(theirs.type));
    field("flags", flag_letters(mine.flags), flag_letters(theirs.flags));
    field("VMA", hex(mine.address), hex(theirs.address));
    field("LMA", hex(mine.load_address), hex(theirs.load_address));
    field("size", hex(mine.size), hex(theirs.size));
  }
  for (std::size_t at = 0; at < gnu.sections.size(); ++at)
    if (!matched[at])
      found.push_back("section " + gnu.sections[at].name + ": only GNU ld's (" +
                      describe(gnu.sections[at]) + ")");

  std::map<std::string, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> values;
  for (const LaidSymbol& symbol : ours.symbols)
    values[symbol.name].first.push_back(symbol.value);
  for (const LaidSymbol& symbol : gnu.symbols)
    values[symbol.name].second.push_back(symbol.value);
  const auto list = [&](std::vector<std::uint64_t> numbers) {
    std::ranges::sort(numbers);
    std::string text;
    for (const std::uint64_t number : numbers)
      text += (text.empty() ? "" : " ") + hex(number);
    return text;
  };
  for (const auto& [name, both] : values) {
    if (both.first.empty())
      found.push_back("symbol " + name + ": only GNU ld's (" + list(both.second) + ")");
    else if (both.second.empty())
      found.push_back("symbol " + name + ": only ours (" + list(both.first) + ")");
    else if (list(both.first) != list(both.second))
      found.push_back("symbol " + name + ": ours " + list(both.first) + ", GNU ld's " +
                      list(both.second));
  }
  return found;
}

inline std::string describe(const Layout& layout) {
  std::string text = "  entry " + detail::hex(layout.entry) + "\n";
  for (const LaidSection& section : layout.sections)
    text += "  " + describe(section) + "\n";
  for (const LaidSymbol& symbol : layout.symbols)
    text += "  " + symbol.name + " = " + detail::hex(symbol.value) + "\n";
  return text;
}

// For EXPECT_TRUE: the differences, then both layouts whole.
inline testing::AssertionResult same_layout(const Layout& ours, const Layout& gnu) {
  const std::vector<std::string> found = differences(ours, gnu);
  if (found.empty())
    return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  failure << "the layout differs from GNU ld's in " << found.size()
          << (found.size() == 1 ? " place" : " places") << ":\n";
  for (const std::string& line : found)
    failure << "  " << line << "\n";
  failure << "ours:\n" << describe(ours) << "GNU ld's:\n" << describe(gnu);
  return failure;
}

// --- Linking the twins ----------------------------------------------------

struct GnuLink {
  int status = -1;
  std::string messages; // ld's stderr
  std::filesystem::path output;
};

// ld.bfd on the x86-64 twins, in their folder, with the script (if any) and
// `options` after the fixed ones.
inline GnuLink gnu_link(const Twins& twins, const std::vector<std::string>& options = {}) {
  std::string command = "ld.bfd --oformat elf64-little -nostdlib -static -o out.elf";
  if (twins.has_script)
    command += " -T script.ld";
  for (const std::string& option : options)
    command += " " + shell_quoted(option);
  for (const std::string& input : twins.inputs)
    command += " " + shell_quoted(input);
  const CommandResult linked = run_in(twins.x86(), command);
  return {linked.status, linked.err, twins.x86() / "out.elf"};
}

struct OurLink {
  std::optional<skarn_elf_link::LinkResult> result;
  skarn_elf_link::Diagnostics diagnostics;
};

// Sets the options a test needs, given the Vortan script's path (empty
// without one); use_script below sets -T.
using Configure =
    std::function<void(skarn_elf_link::LinkOptions&, const std::filesystem::path& script)>;

// This linker on the Vortan twins, from their folder, so that inputs are
// named as GNU ld sees its own; every error reported.
inline OurLink our_link(const Twins& twins, const Configure& configure = {}) {
  skarn_elf_link::LinkOptions options;
  options.error_limit = 0;
  for (const std::string& input : twins.inputs)
    options.inputs.push_back({input, false});
  if (configure)
    configure(options, twins.vortan_script());
  // The working folder is the process's: back to where it was, whatever happens.
  struct InFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& folder) {
      std::filesystem::current_path(folder);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    ~InFolder() {
      std::error_code ignored;
      std::filesystem::current_path(before, ignored);
    }
  };
  OurLink linked;
  const InFolder in(twins.vortan());
  linked.result = skarn_elf_link::link(options, linked.diagnostics);
  return linked;
}

// The Configure for -T: the twins' script read as the program reads it,
// INCLUDE from the same folder; a script that does not read fails the test.
inline void use_script(skarn_elf_link::LinkOptions& options, const std::filesystem::path& script) {
  if (script.empty())
    return;
  const std::filesystem::path folder = script.parent_path();
  const auto include =
      [folder](
          std::string_view name) -> std::expected<skarn_elf_link::script::ScriptFile, std::string> {
    const std::filesystem::path path = folder / name;
    if (!std::filesystem::is_regular_file(path))
      return std::unexpected("cannot find linker script " + std::string(name));
    return skarn_elf_link::script::ScriptFile{std::string(name), read_text(path)};
  };
  auto parsed =
      skarn_elf_link::script::parse_script(script.filename().string(), read_text(script), include);
  if (!parsed) {
    ADD_FAILURE() << parsed.error();
    return;
  }
  options.script = std::make_shared<const skarn_elf_link::script::Script>(std::move(*parsed));
}

struct Differential {
  std::vector<std::string> gnu_options{}; // -e, --gc-sections, ...
  Configure configure{};
  // What the comparison leaves out of both layouts.
  std::function<bool(const LaidSection&)> drop_section{};
  std::function<bool(const LaidSymbol&)> drop_symbol{};
};

// The whole differential: both twins written and checked against each
// other, both links made and both layouts compared. Either link failing fails it, with what the
// linker said.
inline testing::AssertionResult agree_with_gnu_ld(const Shape& shape, std::string_view script,
                                                  const Differential& how = {}) {
  auto twins = write_twins(shape, script);
  if (!twins)
    return testing::AssertionFailure() << "twins not written: " << twins.error();
  if (auto agree = twins_agree(*twins); !agree)
    return agree;
  const GnuLink gnu = gnu_link(*twins, how.gnu_options);
  if (gnu.status != 0)
    return testing::AssertionFailure() << "ld.bfd failed (" << gnu.status << "):\n" << gnu.messages;
  auto theirs = gnu_layout(gnu.output);
  if (!theirs)
    return testing::AssertionFailure() << "GNU ld's output not read: " << theirs.error();
  const OurLink ours = our_link(*twins, how.configure);
  if (!ours.result) {
    auto failure = testing::AssertionFailure() << "our link failed:\n";
    for (const std::string& line : ours.diagnostics.lines)
      failure << "  " << line << "\n";
    return failure;
  }
  Layout mine = layout_of(ours.result->executable());
  if (how.drop_section) {
    mine.drop_sections(how.drop_section);
    theirs->drop_sections(how.drop_section);
  }
  if (how.drop_symbol) {
    mine.drop_symbols(how.drop_symbol);
    theirs->drop_symbols(how.drop_symbol);
  }
  return same_layout(mine, *theirs);
}

} // namespace twins
