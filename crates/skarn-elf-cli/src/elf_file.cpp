// SPDX-License-Identifier: MIT
#include "elf_file.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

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

// A little-endian field of `width` bytes; the caller has checked that it lies in `bytes`.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at,
                            std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = (value << 8U) | bytes[at + i];
  return value;
}

struct SectionZero {
  std::uint64_t size; // the section count when e_shnum is 0
  std::uint64_t link; // the section-name table's index when e_shstrndx is SHN_XINDEX
};

// Read from the file itself: libelf takes a count there that does not fit
// for a file without sections.
SectionZero section_zero(std::span<const std::uint8_t> file, std::size_t at, bool elf64) noexcept {
  if (elf64)
    return {little_endian(file, at + 32, 8), little_endian(file, at + 40, 4)};
  return {little_endian(file, at + 20, 4), little_endian(file, at + 24, 4)};
}

// The section count and the section-name table's index, each from the header
// or from the escape in section 0, once the table they describe fits the file.
std::expected<void, ElfError> read_section_table(ElfFile& opened, const GElf_Ehdr& header,
                                                 std::span<const std::uint8_t> file) {
  const std::size_t entry_size = opened.elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  const bool escaped_names = header.e_shstrndx == SHN_XINDEX;
  std::uint64_t count = header.e_shnum;
  std::uint64_t names = header.e_shstrndx;
  if (header.e_shoff == 0) {
    if (count != 0)
      return std::unexpected(
          ElfError::Object{"e_shnum counts sections, but e_shoff places no section headers"});
  } else {
    if (header.e_shentsize != entry_size)
      return std::unexpected(
          ElfError::Object{"e_shentsize is not the size of a section header of the file's class"});
    if (header.e_shoff > file.size() || file.size() - header.e_shoff < entry_size)
      return std::unexpected(ElfError::Object{"section headers extend past the end of the file"});
    const auto zero = section_zero(file, static_cast<std::size_t>(header.e_shoff), opened.elf64);
    if (count == 0) {
      count = zero.size;
      if (count == 0)
        return std::unexpected(ElfError::Object{
            "e_shnum is 0 and section 0 holds no count, but section headers stand at e_shoff"});
    }
    if (count > (file.size() - header.e_shoff) / entry_size)
      return std::unexpected(ElfError::Object{"section headers extend past the end of the file"});
    if (escaped_names)
      names = zero.link;
  }
  // Reserved values mean nothing here but the escape.
  if ((header.e_shstrndx >= SHN_LORESERVE && !escaped_names) || (names != 0 && names >= count) ||
      (escaped_names && header.e_shoff == 0))
    return std::unexpected(
        ElfError::Object{"the section-name table index (e_shstrndx) names no section"});
  opened.section_count = static_cast<std::size_t>(count);
  opened.name_table = static_cast<std::size_t>(names);
  // libelf finds sections by its own reading of the same fields.
  std::size_t libelf_count = 0;
  std::size_t libelf_names = 0;
  if (elf_getshdrnum(opened.elf.get(), &libelf_count) != 0 ||
      (count != 0 && elf_getshdrstrndx(opened.elf.get(), &libelf_names) != 0))
    return std::unexpected(libelf_error());
  if (libelf_count != opened.section_count || (count != 0 && libelf_names != opened.name_table))
    return std::unexpected(ElfError::Object{"malformed section header table"});
  return {};
}

} // namespace

ElfError libelf_error() {
  const int error = elf_errno();
  const char* message = error != 0 ? elf_errmsg(error) : nullptr;
  return ElfError::Object{message != nullptr ? message : "malformed ELF file"};
}

std::expected<ElfFile, ElfError> open_little_endian_elf(std::span<const std::uint8_t> file) {
  if (!libelf_ready())
    return std::unexpected(libelf_error());
  // libelf keeps its last error until it is read: one left by an earlier file
  // must not become this file's.
  static_cast<void>(elf_errno());
  if (file.size() < EI_NIDENT)
    return std::unexpected(ElfError::Object{"not an ELF file"});
  // elf_memory reads in place and never writes through the pointer it is given.
  auto* bytes = const_cast<char*>(reinterpret_cast<const char*>(file.data()));
  ElfFile opened{ElfHandle(elf_memory(bytes, file.size()))};
  if (!opened.elf)
    return std::unexpected(cut_short_or_libelf_error(file));
  if (auto checked = check_little_endian_elf(opened.elf.get(), file); !checked)
    return std::unexpected(checked.error());
  opened.elf64 = file[EI_CLASS] == ELFCLASS64;
  GElf_Ehdr header;
  if (gelf_getehdr(opened.elf.get(), &header) == nullptr)
    return std::unexpected(cut_short_or_libelf_error(file));
  if (auto table = read_section_table(opened, header, file); !table)
    return std::unexpected(table.error());
  return opened;
}

bool contents_fit(const GElf_Shdr& header, std::size_t file_size) noexcept {
  return header.sh_type == SHT_NOBITS ||
         (header.sh_offset <= file_size && header.sh_size <= file_size - header.sh_offset);
}

std::expected<std::span<const std::uint8_t>, ElfError>
section_name_table(const ElfFile& file, std::span<const std::uint8_t> bytes) {
  if (file.name_table == SHN_UNDEF)
    return std::span<const std::uint8_t>{};
  Elf_Scn* const table = elf_getscn(file.elf.get(), file.name_table);
  GElf_Shdr header;
  if (table == nullptr || gelf_getshdr(table, &header) == nullptr)
    return std::unexpected(libelf_error());
  if (header.sh_type != SHT_STRTAB)
    return std::unexpected(
        ElfError::Object{"the section-name table (e_shstrndx) is not a string table"});
  if ((header.sh_flags & SHF_COMPRESSED) != 0)
    return std::unexpected(ElfError::Object{"compressed section names are not supported"});
  if (!contents_fit(header, bytes.size()))
    return std::unexpected(ElfError::Object{"section names extend past the end of the file"});
  const auto names = bytes.subspan(static_cast<std::size_t>(header.sh_offset),
                                   static_cast<std::size_t>(header.sh_size));
  if (names.empty() || names.back() != 0)
    return std::unexpected(ElfError::Object{"the section-name table does not end with a NUL byte"});
  return names;
}

bool name_fits(std::span<const std::uint8_t> table, std::uint64_t offset) noexcept {
  return offset == 0 || offset < table.size();
}

bool has_name(std::span<const std::uint8_t> table, std::uint64_t offset,
              std::string_view name) noexcept {
  if (offset == 0 && table.empty())
    return name.empty();
  if (offset > table.size() || table.size() - offset <= name.size())
    return false;
  return std::memcmp(table.data() + offset, name.data(), name.size()) == 0 &&
         table[static_cast<std::size_t>(offset) + name.size()] == '\0';
}

namespace {

// Each name measured where it lies, while that reads no more than a few
// times the table: false, with `names` part filled, once it would read more.
bool measure_each(std::span<const std::uint8_t> table, std::span<const std::uint32_t> offsets,
                  std::vector<std::string_view>& names) {
  const auto* const text = reinterpret_cast<const char*>(table.data());
  constexpr std::size_t per_name = 64;
  std::size_t budget = 2 * table.size() + per_name * offsets.size();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::size_t at = offsets[i];
    // The table ends with a NUL: every search finds one.
    const auto* nul = static_cast<const char*>(std::memchr(text + at, 0, table.size() - at));
    const auto size = static_cast<std::size_t>(nul - (text + at));
    if (size >= budget)
      return false;
    budget -= size + 1;
    names[i] = std::string_view(text + at, size);
  }
  return true;
}

} // namespace

std::vector<std::string_view> names_at(std::span<const std::uint8_t> table,
                                       std::span<const std::uint32_t> offsets) {
  std::vector<std::string_view> names(offsets.size());
  if (table.empty())
    return names; // every offset is 0, the empty name
  if (measure_each(table, offsets, names))
    return names;
  // From the last offset down: each name ends at the first NUL before the
  // next higher offset, or where the name at that offset ends.
  std::vector<std::size_t> order(offsets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, std::greater<>{}, [&](std::size_t i) { return offsets[i]; });
  std::size_t next = table.size() - 1; // the final NUL, where every name ends at the latest
  std::size_t next_end = next;
  const auto* const text = reinterpret_cast<const char*>(table.data());
  for (const std::size_t i : order) {
    const std::size_t at = offsets[i];
    if (at < next) {
      const void* nul = std::memchr(text + at, 0, next - at);
      next_end = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text)
                                : next_end;
      next = at;
    }
    names[i] = std::string_view(text + at, next_end - at);
  }
  return names;
}

} // namespace skarn_elf_cli
