// SPDX-License-Identifier: MIT
#include "elf_file.hpp"

#include <algorithm>

namespace skarn_elf_cli {

using skarn_elf::ElfError;

namespace {

bool libelf_ready() noexcept {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// libelf says only "invalid ELF file data" of a file that ends inside its header.
ElfError cut_short_or_libelf_error(std::span<const std::uint8_t> file) {
  const std::size_t least = file[EI_CLASS] == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (file.size() < least)
    return ElfError::Object{"the file is cut short, inside its ELF header"};
  return libelf_error();
}

std::expected<void, ElfError> check_little_endian_elf(Elf* elf,
                                                      std::span<const std::uint8_t> file) {
  if (elf_kind(elf) != ELF_K_ELF)
    return std::unexpected(ElfError::Object{"not an ELF file"});
  std::size_t ident_size = 0;
  const char* ident = elf_getident(elf, &ident_size);
  if (ident == nullptr || ident_size < EI_NIDENT)
    return std::unexpected(cut_short_or_libelf_error(file));
  if (ident[EI_DATA] == ELFDATA2MSB)
    return std::unexpected(ElfError::Object{"big-endian ELF files are not supported"});
  if (ident[EI_DATA] != ELFDATA2LSB)
    return std::unexpected(ElfError::Object{"ELF file of unknown byte order"});
  if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)
    return std::unexpected(ElfError::Object{"ELF file of unknown class"});
  return {};
}

// libelf takes a cut-off section header table for one with no sections, so
// the header's own count is checked first (with 0, the first header holds it).
bool section_headers_fit(Elf* elf, const GElf_Ehdr& header, std::size_t file_size) noexcept {
  const auto fit = [&](std::uint64_t count) {
    return header.e_shoff <= file_size &&
           (header.e_shentsize == 0 ||
            std::max<std::uint64_t>(count, 1) <= (file_size - header.e_shoff) / header.e_shentsize);
  };
  std::size_t count = 0;
  return fit(header.e_shnum) && elf_getshdrnum(elf, &count) == 0 && fit(count);
}

} // namespace

ElfError libelf_error() {
  const int error = elf_errno();
  const char* message = error != 0 ? elf_errmsg(error) : nullptr;
  return ElfError::Object{message != nullptr ? message : "malformed ELF file"};
}

std::expected<ElfHandle, ElfError> open_little_endian_elf(std::span<const std::uint8_t> file) {
  if (!libelf_ready())
    return std::unexpected(libelf_error());
  // libelf keeps its last error until it is read: one left by an earlier file
  // must not become this file's.
  static_cast<void>(elf_errno());
  if (file.size() < EI_NIDENT)
    return std::unexpected(ElfError::Object{"not an ELF file"});
  // elf_memory reads in place and never writes through the pointer it is given.
  auto* bytes = const_cast<char*>(reinterpret_cast<const char*>(file.data()));
  ElfHandle elf(elf_memory(bytes, file.size()));
  if (!elf)
    return std::unexpected(cut_short_or_libelf_error(file));
  if (auto checked = check_little_endian_elf(elf.get(), file); !checked)
    return std::unexpected(checked.error());
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr)
    return std::unexpected(cut_short_or_libelf_error(file));
  if (!section_headers_fit(elf.get(), header, file.size()))
    return std::unexpected(ElfError::Object{"section headers extend past the end of the file"});
  return elf;
}

bool contents_fit(const GElf_Shdr& header, std::size_t file_size) noexcept {
  return header.sh_type == SHT_NOBITS ||
         (header.sh_offset <= file_size && header.sh_size <= file_size - header.sh_offset);
}

} // namespace skarn_elf_cli
