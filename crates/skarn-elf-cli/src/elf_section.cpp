// SPDX-License-Identifier: MIT
#include "elf_section.hpp"

#include "elf_file.hpp"

#include <gelf.h>
#include <libelf.h>
#include <string>

namespace skarn_elf_cli {

using skarn_elf::ElfError;

namespace {

std::expected<Elf_Scn*, ElfError>
section_named(const ElfFile& elf, std::span<const std::uint8_t> file, std::string_view name) {
  const auto names = section_name_table(elf, file);
  if (!names)
    return std::unexpected(names.error());
  Elf_Scn* found = nullptr;
  // Every name is checked, as the loader checks them, before one is taken.
  for (std::size_t index = 1; index < elf.section_count; ++index) {
    Elf_Scn* const section = elf_getscn(elf.elf.get(), index);
    GElf_Shdr header;
    if (section == nullptr || gelf_getshdr(section, &header) == nullptr)
      return std::unexpected(libelf_error());
    if (!name_fits(*names, header.sh_name))
      return std::unexpected(
          ElfError::Object{"a section's name lies past the end of the section-name table"});
    if (found == nullptr && has_name(*names, header.sh_name, name))
      found = section;
  }
  if (found == nullptr)
    return std::unexpected(ElfError::Tool{"no section named " + std::string(name)});
  return found;
}

} // namespace

std::expected<SectionRange, ElfError> find_section(std::span<const std::uint8_t> file,
                                                   std::string_view name) {
  const auto elf = open_little_endian_elf(file);
  if (!elf)
    return std::unexpected(elf.error());
  const auto section = section_named(*elf, file, name);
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
