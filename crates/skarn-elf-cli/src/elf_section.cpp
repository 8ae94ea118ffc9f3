// SPDX-License-Identifier: MIT
#include "elf_section.hpp"

#include "elf_file.hpp"

#include <cstring>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <string>

namespace skarn_elf_cli {

using skarn_elf::ElfError;

namespace {

// The name is compared where it lies; libelf's elf_strptr would first look
// for the end of the string, scanning a crafted table once per section.
bool has_name(std::span<const std::uint8_t> names, std::uint64_t at,
              std::string_view name) noexcept {
  if (at > names.size() || names.size() - at <= name.size())
    return false;
  return std::memcmp(names.data() + at, name.data(), name.size()) == 0 &&
         names[static_cast<std::size_t>(at) + name.size()] == '\0';
}

// The section-name table's bytes in the file, never inflated.
std::expected<std::span<const std::uint8_t>, ElfError>
section_names(Elf* elf, std::span<const std::uint8_t> file) {
  std::size_t index = 0;
  if (elf_getshdrstrndx(elf, &index) != 0)
    return std::unexpected(libelf_error());
  Elf_Scn* const table = elf_getscn(elf, index);
  GElf_Shdr header;
  if (table == nullptr || gelf_getshdr(table, &header) == nullptr)
    return std::unexpected(libelf_error());
  if ((header.sh_flags & SHF_COMPRESSED) != 0)
    return std::unexpected(ElfError::Object{"compressed section names are not supported"});
  if (header.sh_type == SHT_NOBITS || index == SHN_UNDEF)
    return std::span<const std::uint8_t>{};
  if (!contents_fit(header, file.size()))
    return std::unexpected(ElfError::Object{"section names extend past the end of the file"});
  return file.subspan(static_cast<std::size_t>(header.sh_offset),
                      static_cast<std::size_t>(header.sh_size));
}

std::expected<Elf_Scn*, ElfError> section_named(Elf* elf, std::span<const std::uint8_t> file,
                                                std::string_view name) {
  const auto names = section_names(elf, file);
  if (!names)
    return std::unexpected(names.error());
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr)
      return std::unexpected(libelf_error());
    if (has_name(*names, header.sh_name, name))
      return section;
  }
  if (elf_errno() != 0)
    return std::unexpected(libelf_error());
  return std::unexpected(ElfError::Tool{"no section named " + std::string(name)});
}

} // namespace

std::expected<SectionRange, ElfError> find_section(std::span<const std::uint8_t> file,
                                                   std::string_view name) {
  const auto elf = open_little_endian_elf(file);
  if (!elf)
    return std::unexpected(elf.error());
  const auto section = section_named(elf->get(), file, name);
  if (!section)
    return std::unexpected(section.error());
  GElf_Shdr header;
  if (gelf_getshdr(*section, &header) == nullptr)
    return std::unexpected(libelf_error());
  if (header.sh_type == SHT_NOBITS)
    return std::unexpected(
        ElfError::Tool{"section " + std::string(name) + " has no contents in the file (NOBITS)"});
  // Patching a compressed section's bytes would corrupt it, not relocate it.
  if ((header.sh_flags & SHF_COMPRESSED) != 0)
    return std::unexpected(
        ElfError::Tool{"section " + std::string(name) + " is compressed (SHF_COMPRESSED)"});
  if (!contents_fit(header, file.size()))
    return std::unexpected(ElfError::Object{"section extends past the end of the file"});
  return SectionRange{static_cast<std::size_t>(header.sh_offset),
                      static_cast<std::size_t>(header.sh_size)};
}

} // namespace skarn_elf_cli
