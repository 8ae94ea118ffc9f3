// SPDX-License-Identifier: MIT
// libFuzzer target for the ELF section finder. libelf is not instrumented, so
// byte flips inside it find nothing; the mutator edits what the finder reads
// instead: the file header's section-table fields and the section headers'
// fields of the (real, assembled) seed objects, with values near the file's
// size, the fields' limits and each other. Every answer must lie in the file
// and be the same when asked twice.
#include "elf_section.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <random>
#include <string_view>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

struct Field {
  std::size_t at;
  std::size_t width;
};

// The fields the finder and libelf's section walk read, per class.
struct Layout {
  std::size_t header_size;
  std::size_t entry_size;
  std::array<Field, 4> file_fields;   // e_shoff, e_shentsize, e_shnum, e_shstrndx
  std::array<Field, 10> entry_fields; // every field of a section header
};

#define SKARN_FIELD(type, name)                                                                    \
  Field {                                                                                          \
    offsetof(type, name), sizeof(type::name)                                                       \
  }

constexpr Layout elf64{sizeof(Elf64_Ehdr),
                       sizeof(Elf64_Shdr),
                       {SKARN_FIELD(Elf64_Ehdr, e_shoff), SKARN_FIELD(Elf64_Ehdr, e_shentsize),
                        SKARN_FIELD(Elf64_Ehdr, e_shnum), SKARN_FIELD(Elf64_Ehdr, e_shstrndx)},
                       {SKARN_FIELD(Elf64_Shdr, sh_name), SKARN_FIELD(Elf64_Shdr, sh_type),
                        SKARN_FIELD(Elf64_Shdr, sh_flags), SKARN_FIELD(Elf64_Shdr, sh_addr),
                        SKARN_FIELD(Elf64_Shdr, sh_offset), SKARN_FIELD(Elf64_Shdr, sh_size),
                        SKARN_FIELD(Elf64_Shdr, sh_link), SKARN_FIELD(Elf64_Shdr, sh_info),
                        SKARN_FIELD(Elf64_Shdr, sh_addralign),
                        SKARN_FIELD(Elf64_Shdr, sh_entsize)}};

constexpr Layout elf32{sizeof(Elf32_Ehdr),
                       sizeof(Elf32_Shdr),
                       {SKARN_FIELD(Elf32_Ehdr, e_shoff), SKARN_FIELD(Elf32_Ehdr, e_shentsize),
                        SKARN_FIELD(Elf32_Ehdr, e_shnum), SKARN_FIELD(Elf32_Ehdr, e_shstrndx)},
                       {SKARN_FIELD(Elf32_Shdr, sh_name), SKARN_FIELD(Elf32_Shdr, sh_type),
                        SKARN_FIELD(Elf32_Shdr, sh_flags), SKARN_FIELD(Elf32_Shdr, sh_addr),
                        SKARN_FIELD(Elf32_Shdr, sh_offset), SKARN_FIELD(Elf32_Shdr, sh_size),
                        SKARN_FIELD(Elf32_Shdr, sh_link), SKARN_FIELD(Elf32_Shdr, sh_info),
                        SKARN_FIELD(Elf32_Shdr, sh_addralign),
                        SKARN_FIELD(Elf32_Shdr, sh_entsize)}};

#undef SKARN_FIELD

std::uint64_t load(const std::uint8_t* data, Field field) {
  std::uint64_t value = 0;
  std::memcpy(&value, data + field.at, field.width); // little-endian host, as the seeds
  return value;
}

void store(std::uint8_t* data, Field field, std::uint64_t value) {
  std::memcpy(data + field.at, &value, field.width);
}

// Values that sit on the edges a reader must check.
std::uint64_t edge_value(std::mt19937_64& random, std::uint64_t old, std::size_t size,
                         std::size_t width) {
  const std::uint64_t top = width >= 8 ? UINT64_MAX : (std::uint64_t{1} << (width * 8)) - 1;
  const std::uint64_t delta = random() % 17;
  switch (random() % 12) {
  case 0: return 0;
  case 1: return old + delta;
  case 2: return old - delta;
  case 3: return size - delta;
  case 4: return size + delta;
  case 5: return top - delta;
  case 6: return top / 2 + 1 - delta;
  case 7: return std::uint64_t{1} << (random() % (width * 8));
  case 8: return old ^ SHF_COMPRESSED;
  case 9: return random() % 64; // a small index, type or count
  case 10: return SHN_XINDEX - delta % 2;
  default: return random();
  }
}

std::size_t mutate_structure(std::uint8_t* data, std::size_t size, std::size_t max_size,
                             std::mt19937_64& random) {
  const Layout& layout = data[EI_CLASS] == ELFCLASS32 ? elf32 : elf64;
  if (size < layout.header_size)
    return 0;
  const Field shoff = layout.file_fields[0];
  const Field shnum = layout.file_fields[2];
  const std::uint64_t table = load(data, shoff);
  const std::uint64_t count = load(data, shnum);
  const bool table_in_file = table <= size && count != 0 && (size - table) / layout.entry_size > 0;
  switch (random() % 8) {
  case 0: { // grow or cut the file, moving the end past or before what points at it
    const std::size_t wanted = random() % 2 == 0 ? size - std::min<std::size_t>(size, random() % 64)
                                                 : size + random() % 64;
    const std::size_t new_size = std::min(wanted, max_size);
    if (new_size > size)
      std::memset(data + size, static_cast<int>(random() % 256), new_size - size);
    return new_size;
  }
  case 1: {
    const Field field = layout.file_fields[random() % layout.file_fields.size()];
    store(data, field, edge_value(random, load(data, field), size, field.width));
    return size;
  }
  case 2: // the byte order or class, which decides how everything else reads
    data[random() % 2 == 0 ? EI_CLASS : EI_DATA] = static_cast<std::uint8_t>(random() % 4);
    return size;
  default: {
    if (!table_in_file)
      return 0;
    const std::uint64_t entries =
        std::min<std::uint64_t>(count, (size - table) / layout.entry_size);
    const std::size_t at =
        static_cast<std::size_t>(table + (random() % entries) * layout.entry_size);
    const Field field = layout.entry_fields[random() % layout.entry_fields.size()];
    const Field placed{at + field.at, field.width};
    if (random() % 4 ==
        0) { // the same field of another section, as when names or ranges are shared
      const std::size_t other =
          static_cast<std::size_t>(table + (random() % entries) * layout.entry_size);
      store(data, placed, load(data, Field{other + field.at, field.width}));
    } else {
      store(data, placed, edge_value(random, load(data, placed), size, field.width));
    }
    return size;
  }
  }
}

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  std::mt19937_64 random(seed);
  if (size >= EI_NIDENT && random() % 8 != 0)
    for (int tries = 0; tries < 4; ++tries)
      if (const std::size_t mutated = mutate_structure(data, size, max_size, random); mutated != 0)
        return mutated;
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  for (const std::string_view name : {".data", ".text", ".shstrtab", ".bss", ""}) {
    const auto found = skarn_elf_cli::find_section(file, name);
    if (found && (found->offset > size || size - found->offset < found->size))
      std::abort(); // a range outside the file
    if (found != skarn_elf_cli::find_section(file, name))
      std::abort(); // the same question, another answer
  }
  return 0;
}
