// SPDX-License-Identifier: MIT
// The inputs of a link as lld's InputFile/InputSection/Symbol split has them:
// the files' bytes, owned by the link for its whole run, and each object's
// sections, symbols and relocation entries as it holds them. Parsing takes
// no options and decides nothing about other files: a symbol's value is
// relative to its section, and "undefined here" means "look elsewhere".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarn_elf_link {

// A whole file mapped read-only (or read, where it cannot be mapped), for as
// long as the link runs; archive members and every name are views of it.
class MappedFile {
public:
  [[nodiscard]] static std::expected<MappedFile, std::string> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

private:
  MappedFile(const std::uint8_t* data, std::size_t size, bool mapped) noexcept
      : data_(data), size_(size), mapped_(mapped) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

enum class SymbolKind : std::uint8_t { undefined, defined, absolute, common };

struct FileSymbol {
  std::string_view name;
  std::uint64_t value = 0; // relative to its section; for a common symbol, its alignment
  std::uint64_t size = 0;
  std::uint32_t section = 0; // the defining section (SHN_XINDEX read), for `defined`
  SymbolKind kind = SymbolKind::undefined;
  unsigned char type = 0;       // STT_*
  unsigned char binding = 0;    // STB_*
  unsigned char visibility = 0; // STV_*
};

struct RelocationEntry {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0; // RELA only
};

struct RelocationSection {
  std::uint32_t index = 0;  // its own section index
  std::uint32_t target = 0; // the section it applies to
  bool rela = false;
  std::size_t count = 0;
  const void* entries = nullptr; // libelf's translation, `count` entries of the file's class
};

struct InputSection {
  std::string_view name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
  std::span<const std::uint8_t> bytes;    // empty for NOBITS
  std::vector<std::uint32_t> relocations; // indexes into ObjectFile::relocation_sections
  std::uint32_t group = 0;                // 1 + index into ObjectFile::groups, 0 for none
};

// A COMDAT group (SHT_GROUP with GRP_COMDAT): its signature and its members.
struct Group {
  std::string_view signature;
  std::uint32_t index = 0; // the SHT_GROUP section
  std::vector<std::uint32_t> members;
};

class ObjectFile {
public:
  // `name` is how messages name the file: "a.o", "libc.a(memcpy.o)". The
  // bytes must outlive the object; a temporary owner cannot be passed.
  // Refusals are messages for the user, each with its place in the file.
  [[nodiscard]] static std::expected<ObjectFile, std::vector<std::string>>
  parse(std::string name, std::span<const std::uint8_t> bytes);
  static std::expected<ObjectFile, std::vector<std::string>>
  parse(std::string, std::vector<std::uint8_t>&&) = delete;

  ObjectFile(ObjectFile&&) noexcept;
  ObjectFile& operator=(ObjectFile&&) noexcept;
  ~ObjectFile();

  std::string name;
  bool elf64 = false;
  std::uint16_t machine = 0;
  std::vector<InputSection> sections; // by section index; [0] is the null section
  std::vector<FileSymbol> symbols;    // [0] is the null symbol
  std::vector<RelocationSection> relocation_sections;
  std::vector<Group> groups;

  [[nodiscard]] RelocationEntry entry(const RelocationSection& section, std::size_t index) const;

private:
  ObjectFile();
  struct Handle;
  std::unique_ptr<Handle> handle_; // libelf's, which owns the translated tables
};

// "a.o:(.text+0x1c)", as lld names a place in an input section.
[[nodiscard]] std::string place(const ObjectFile& file, std::uint32_t section,
                                std::uint64_t offset);
// "a.o:(.text)".
[[nodiscard]] std::string section_label(const ObjectFile& file, std::uint32_t section);

} // namespace skarn_elf_link
