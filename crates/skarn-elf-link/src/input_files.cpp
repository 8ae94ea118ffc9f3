// SPDX-License-Identifier: MIT
#include "input_files.hpp"

#include "elf_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace skarn_elf_link {

namespace {

std::string hex(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xfU]);
    value >>= 4U;
  } while (value != 0);
  return "0x" + text;
}

std::string object_message(const skarn_elf::ElfError& error) {
  const auto* object = error.get_if<skarn_elf::ElfError::Object>();
  return object != nullptr ? std::string(object->message) : std::string("malformed ELF file");
}

std::string io_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

} // namespace

std::expected<MappedFile, std::string> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(io_error("cannot open " + path, errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(io_error("cannot read " + path, error));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(path + ": not a regular file");
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0, false);
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (data == MAP_FAILED)
    return std::unexpected(io_error("cannot map " + path, error));
  return MappedFile(static_cast<const std::uint8_t*>(data), size, true);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    this->~MappedFile();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (mapped_)
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

struct ObjectFile::Handle {
  skarn_elf_cli::ElfHandle elf;
};

ObjectFile::ObjectFile() : handle_(std::make_unique<Handle>()) {}
ObjectFile::ObjectFile(ObjectFile&&) noexcept = default;
ObjectFile& ObjectFile::operator=(ObjectFile&&) noexcept = default;
ObjectFile::~ObjectFile() = default;

namespace {

std::string file_type_name(unsigned type) {
  switch (type) {
  case ET_NONE: return "ET_NONE";
  case ET_EXEC: return "ET_EXEC";
  case ET_DYN: return "ET_DYN";
  case ET_CORE: return "ET_CORE";
  default: return "unknown";
  }
}

std::string section_name_or_index(const ObjectFile& file, std::size_t index) {
  if (index < file.sections.size() && !file.sections[index].name.empty())
    return std::string(file.sections[index].name);
  return "section " + std::to_string(index);
}

template <class Entry> Entry entry_at(const void* entries, std::size_t index) {
  Entry entry;
  std::memcpy(&entry, static_cast<const char*>(entries) + index * sizeof(Entry), sizeof entry);
  return entry;
}

class Parser {
public:
  Parser(ObjectFile& file, const skarn_elf_cli::ElfFile& elf, std::span<const std::uint8_t> bytes)
      : file_(file), opened_(elf), elf_(elf.elf.get()), bytes_(bytes) {}

  std::vector<std::string> run() {
    if (!read_header() || !read_sections() || !read_symbols())
      return std::move(problems_);
    read_relocations();
    read_groups();
    return std::move(problems_);
  }

private:
  bool fail(std::string where, std::string what) {
    problems_.push_back(where.empty() ? std::move(what) : where + ": " + what);
    return false;
  }
  static std::string libelf_message() { return object_message(skarn_elf_cli::libelf_error()); }

  std::span<const std::uint8_t> contents(const GElf_Shdr& header) const {
    if (header.sh_type == SHT_NOBITS)
      return {};
    return bytes_.subspan(static_cast<std::size_t>(header.sh_offset),
                          static_cast<std::size_t>(header.sh_size));
  }

  bool read_header() {
    file_.elf64 = opened_.elf64;
    GElf_Ehdr header;
    if (gelf_getehdr(elf_, &header) == nullptr)
      return fail({}, libelf_message());
    if (header.e_type != ET_REL)
      return fail({}, "not a relocatable object: its type is " + file_type_name(header.e_type) +
                          " (" + std::to_string(header.e_type) + "), not ET_REL");
    file_.machine = header.e_machine;
    return true;
  }

  bool read_sections() {
    const std::size_t count = opened_.section_count;
    headers_.resize(count);
    file_.sections.resize(count);
    for (std::size_t index = 0; index < count; ++index) {
      Elf_Scn* scn = elf_getscn(elf_, index);
      if (scn == nullptr || gelf_getshdr(scn, &headers_[index]) == nullptr)
        return fail("section " + std::to_string(index), libelf_message());
      if (!skarn_elf_cli::contents_fit(headers_[index], bytes_.size()))
        return fail("section " + std::to_string(index), "runs past the end of the file");
    }
    if (count == 0)
      return true;
    const auto table = skarn_elf_cli::section_name_table(opened_, bytes_);
    if (!table)
      return fail({}, object_message(table.error()));
    std::vector<std::uint32_t> offsets(count);
    for (std::size_t index = 1; index < count; ++index) {
      offsets[index] = headers_[index].sh_name;
      if (!skarn_elf_cli::name_fits(*table, offsets[index]))
        return fail("section " + std::to_string(index),
                    "its name offset " + hex(offsets[index]) + " lies past the section name table");
    }
    const auto names = skarn_elf_cli::names_at(*table, offsets);
    for (std::size_t index = 1; index < count; ++index)
      file_.sections[index].name = names[index];
    for (std::size_t index = 1; index < count; ++index) {
      const GElf_Shdr& header = headers_[index];
      InputSection& section = file_.sections[index];
      section.type = header.sh_type;
      section.flags = header.sh_flags;
      section.size = header.sh_size;
      section.alignment = header.sh_addralign == 0 ? 1 : header.sh_addralign;
      section.bytes = contents(header);
      if ((header.sh_flags & SHF_ALLOC) == 0)
        continue;
      const std::string label = section_name_or_index(file_, index);
      if ((section.alignment & (section.alignment - 1)) != 0)
        return fail(label, "its alignment " + hex(section.alignment) + " is not a power of two");
      if ((header.sh_flags & SHF_COMPRESSED) != 0)
        return fail(label, "an allocated section cannot be compressed");
      if ((header.sh_flags & SHF_TLS) != 0)
        return fail(label, "thread-local sections (SHF_TLS) are not supported: the Vortan "
                           "processor has no thread pointer");
    }
    return true;
  }

  bool read_symbols() {
    std::size_t table = 0;
    std::size_t extended = 0;
    for (std::size_t index = 1; index < headers_.size(); ++index) {
      if (headers_[index].sh_type == SHT_SYMTAB) {
        if (table != 0)
          return fail({}, "more than one symbol table (" + section_name_or_index(file_, table) +
                              " and " + section_name_or_index(file_, index) + ")");
        table = index;
      }
    }
    if (table == 0)
      return true;
    for (std::size_t index = 1; index < headers_.size(); ++index)
      if (headers_[index].sh_type == SHT_SYMTAB_SHNDX && headers_[index].sh_link == table)
        extended = index;
    symbol_table_ = table;
    const GElf_Shdr& symtab = headers_[table];
    const std::string label = section_name_or_index(file_, table);
    const std::uint64_t entry_size = file_.elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    if (symtab.sh_entsize != entry_size)
      return fail(label, "sh_entsize " + std::to_string(symtab.sh_entsize) + " is not the " +
                             std::to_string(entry_size) + " bytes of a symbol");
    if (symtab.sh_size % entry_size != 0 || symtab.sh_size / entry_size > INT_MAX)
      return fail(label, "its size " + hex(symtab.sh_size) + " is not a whole number of symbols");
    const std::size_t strings = symtab.sh_link;
    if (strings == 0 || strings >= headers_.size() || headers_[strings].sh_type != SHT_STRTAB)
      return fail(label, "sh_link " + std::to_string(strings) + " names no string table");
    const auto string_table = contents(headers_[strings]);
    if (string_table.empty() || string_table.back() != 0)
      return fail(label, "its string table " + section_name_or_index(file_, strings) +
                             " does not end with a NUL byte");
    const auto count = static_cast<std::size_t>(symtab.sh_size / entry_size);
    Elf_Data* data = elf_getdata(elf_getscn(elf_, table), nullptr);
    if (count != 0 && (data == nullptr || data->d_size / entry_size < count))
      return fail(label, libelf_message());
    Elf_Data* indexes = nullptr;
    if (extended != 0) {
      indexes = elf_getdata(elf_getscn(elf_, extended), nullptr);
      if (indexes == nullptr || indexes->d_size / sizeof(Elf32_Word) < count)
        return fail(section_name_or_index(file_, extended),
                    "the extended section index table holds fewer entries than " + label +
                        " has symbols");
    }

    file_.symbols.resize(count);
    std::vector<std::uint32_t> offsets(count);
    for (std::size_t index = 0; index < count; ++index) {
      GElf_Sym raw;
      Elf32_Word extended_index = 0;
      if (gelf_getsymshndx(data, indexes, static_cast<int>(index), &raw, &extended_index) ==
          nullptr)
        return fail(label + " symbol " + std::to_string(index), libelf_message());
      if (!skarn_elf_cli::name_fits(string_table, raw.st_name))
        return fail(label + " symbol " + std::to_string(index),
                    "its name offset " + hex(raw.st_name) + " lies past " +
                        section_name_or_index(file_, strings));
      offsets[index] = raw.st_name;
      FileSymbol& symbol = file_.symbols[index];
      symbol.value = raw.st_value;
      symbol.size = raw.st_size;
      symbol.type = GELF_ST_TYPE(raw.st_info);
      symbol.binding = GELF_ST_BIND(raw.st_info);
      symbol.visibility = GELF_ST_VISIBILITY(raw.st_other);
      if (index == 0)
        continue;
      const std::string where = label + " symbol " + std::to_string(index);
      // The reserved values mean what they mean only in st_shndx itself.
      if (raw.st_shndx == SHN_XINDEX) {
        if (indexes == nullptr)
          return fail(where, "SHN_XINDEX without an SHT_SYMTAB_SHNDX table");
        if (extended_index == 0 || extended_index >= headers_.size())
          return fail(where, "its extended section index " + std::to_string(extended_index) +
                                 " names no section of the object's " +
                                 std::to_string(headers_.size()));
        symbol.kind = SymbolKind::defined;
        symbol.section = extended_index;
      } else if (raw.st_shndx == SHN_UNDEF) {
        symbol.kind = SymbolKind::undefined;
      } else if (raw.st_shndx == SHN_ABS) {
        symbol.kind = SymbolKind::absolute;
      } else if (raw.st_shndx == SHN_COMMON) {
        symbol.kind = SymbolKind::common;
        if (symbol.value == 0)
          symbol.value = 1;
      } else if (raw.st_shndx >= SHN_LORESERVE) {
        return fail(where, "the reserved section index " + hex(raw.st_shndx) + " is not supported");
      } else if (raw.st_shndx >= headers_.size()) {
        return fail(where, "defined in section " + std::to_string(raw.st_shndx) +
                               ", past the object's " + std::to_string(headers_.size()) +
                               " sections");
      } else {
        symbol.kind = SymbolKind::defined;
        symbol.section = raw.st_shndx;
      }
      if (symbol.kind == SymbolKind::undefined && symbol.binding == STB_LOCAL)
        return fail(where, "a local symbol cannot be undefined (STB_LOCAL with SHN_UNDEF)");
      if (symbol.kind == SymbolKind::common && symbol.binding == STB_LOCAL)
        return fail(where, "a local symbol cannot be common (STB_LOCAL with SHN_COMMON)");
    }
    const auto names = skarn_elf_cli::names_at(string_table, offsets);
    for (std::size_t index = 0; index < count; ++index)
      file_.symbols[index].name = names[index];
    return true;
  }

  void read_relocations() {
    for (std::size_t index = 1; index < headers_.size(); ++index) {
      const GElf_Shdr& header = headers_[index];
      if (header.sh_type != SHT_REL && header.sh_type != SHT_RELA)
        continue;
      const bool rela = header.sh_type == SHT_RELA;
      const std::string label = section_name_or_index(file_, index);
      if (header.sh_info == 0 || header.sh_info >= headers_.size()) {
        fail(label, "sh_info " + std::to_string(header.sh_info) +
                        " names no section of the object's " + std::to_string(headers_.size()));
        continue;
      }
      const GElf_Shdr& target = headers_[header.sh_info];
      // Relocations of what the link does not copy are of no concern to it.
      if ((target.sh_flags & SHF_ALLOC) == 0)
        continue;
      if ((header.sh_flags & SHF_COMPRESSED) != 0) {
        fail(label, "compressed relocation sections are not supported");
        continue;
      }
      if (target.sh_type == SHT_NOBITS) {
        fail(label, "applies to " + section_name_or_index(file_, header.sh_info) +
                        ", which has no contents (NOBITS)");
        continue;
      }
      if (symbol_table_ == 0 || header.sh_link != symbol_table_) {
        fail(label, "sh_link " + std::to_string(header.sh_link) + " is not the symbol table" +
                        (symbol_table_ == 0 ? std::string(" (the object has none)")
                                            : " (section " + std::to_string(symbol_table_) + ")"));
        continue;
      }
      const std::uint64_t entry_size = rela
                                           ? (file_.elf64 ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela))
                                           : (file_.elf64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel));
      if (header.sh_entsize != entry_size) {
        fail(label, "sh_entsize " + std::to_string(header.sh_entsize) + " is not the " +
                        std::to_string(entry_size) + " bytes of an Elf" +
                        (file_.elf64 ? "64" : "32") + (rela ? "_Rela" : "_Rel") + " entry");
        continue;
      }
      if (header.sh_size % entry_size != 0) {
        fail(label, "its size " + hex(header.sh_size) + " is not a whole number of entries");
        continue;
      }
      const auto count = static_cast<std::size_t>(header.sh_size / entry_size);
      const void* entries = nullptr;
      if (count != 0) {
        Elf_Data* data = elf_getdata(elf_getscn(elf_, index), nullptr);
        if (data == nullptr || data->d_buf == nullptr || data->d_size / entry_size < count) {
          fail(label, libelf_message());
          continue;
        }
        entries = data->d_buf;
      }
      file_.sections[header.sh_info].relocations.push_back(
          static_cast<std::uint32_t>(file_.relocation_sections.size()));
      file_.relocation_sections.push_back(
          {static_cast<std::uint32_t>(index), header.sh_info, rela, count, entries});
    }
  }

  void read_groups() {
    for (std::size_t index = 1; index < headers_.size(); ++index) {
      const GElf_Shdr& header = headers_[index];
      if (header.sh_type != SHT_GROUP)
        continue;
      const std::string label = section_name_or_index(file_, index);
      const auto words = contents(header);
      if (words.size() < 4 || words.size() % 4 != 0) {
        fail(label, "a section group must hold a flag word and whole section indexes");
        continue;
      }
      std::uint32_t flags = 0;
      std::memcpy(&flags, words.data(), 4);
      if ((flags & GRP_COMDAT) == 0)
        continue;
      if (header.sh_link != symbol_table_ || header.sh_info >= file_.symbols.size()) {
        fail(label, "its signature symbol " + std::to_string(header.sh_info) +
                        " is not in the symbol table");
        continue;
      }
      Group group{file_.symbols[header.sh_info].name, static_cast<std::uint32_t>(index), {}};
      const auto number = static_cast<std::uint32_t>(file_.groups.size() + 1);
      for (std::size_t at = 4; at < words.size(); at += 4) {
        std::uint32_t member = 0;
        std::memcpy(&member, words.data() + at, 4);
        if (member == 0 || member >= file_.sections.size() || file_.sections[member].group != 0) {
          fail(label, "member " + std::to_string(member) +
                          " is no section of the object or already in a group");
          continue;
        }
        file_.sections[member].group = number;
        group.members.push_back(member);
      }
      file_.groups.push_back(std::move(group));
    }
  }

  ObjectFile& file_;
  const skarn_elf_cli::ElfFile& opened_;
  Elf* elf_;
  std::span<const std::uint8_t> bytes_;
  std::vector<GElf_Shdr> headers_;
  std::size_t symbol_table_ = 0;
  std::vector<std::string> problems_;
};

} // namespace

std::expected<ObjectFile, std::vector<std::string>>
ObjectFile::parse(std::string name, std::span<const std::uint8_t> bytes) {
  auto elf = skarn_elf_cli::open_little_endian_elf(bytes);
  if (!elf)
    return std::unexpected(std::vector<std::string>{object_message(elf.error())});
  ObjectFile file;
  file.name = std::move(name);
  auto problems = Parser(file, *elf, bytes).run();
  if (!problems.empty())
    return std::unexpected(std::move(problems));
  file.handle_->elf = std::move(elf->elf);
  return file;
}

RelocationEntry ObjectFile::entry(const RelocationSection& section, std::size_t index) const {
  if (elf64) {
    if (section.rela) {
      const auto rela = entry_at<Elf64_Rela>(section.entries, index);
      return {rela.r_offset, static_cast<std::uint32_t>(ELF64_R_TYPE(rela.r_info)),
              static_cast<std::uint32_t>(ELF64_R_SYM(rela.r_info)), rela.r_addend};
    }
    const auto rel = entry_at<Elf64_Rel>(section.entries, index);
    return {rel.r_offset, static_cast<std::uint32_t>(ELF64_R_TYPE(rel.r_info)),
            static_cast<std::uint32_t>(ELF64_R_SYM(rel.r_info)), 0};
  }
  if (section.rela) {
    const auto rela = entry_at<Elf32_Rela>(section.entries, index);
    return {rela.r_offset, ELF32_R_TYPE(rela.r_info), ELF32_R_SYM(rela.r_info), rela.r_addend};
  }
  const auto rel = entry_at<Elf32_Rel>(section.entries, index);
  return {rel.r_offset, ELF32_R_TYPE(rel.r_info), ELF32_R_SYM(rel.r_info), 0};
}

std::string section_label(const ObjectFile& file, std::uint32_t section) {
  return file.name + ":(" + section_name_or_index(file, section) + ")";
}

std::string place(const ObjectFile& file, std::uint32_t section, std::uint64_t offset) {
  return file.name + ":(" + section_name_or_index(file, section) + "+" + hex(offset) + ")";
}

} // namespace skarn_elf_link
