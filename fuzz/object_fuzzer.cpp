// SPDX-License-Identifier: MIT
// libFuzzer target for the object loader behind `image` and `relocs`, and
// the linker's object reader under it. libelf is not instrumented, so bytes
// mutated blindly rarely get past its checks: the input is a recipe instead.
// Its first byte picks a well-formed seed object (ELF32 or ELF64, REL or
// RELA, every type and kind of symbol), the next ones the load options, and
// the rest are edits of the file header, of section header fields, of
// symbols and relocation entries, or of any byte, and a cut. The loader must
// then refuse the object or lay it out, list it and build an image that spans
// exactly its layout, never crash or read outside the file. What stops the
// reader stops the loader, in the same words, and each of the reader's
// findings has words.
#include "fuzz_input.hpp"
#include "object.hpp"
#include "object_fixture.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using skarn_elf_cli::LoadedObject;

const std::vector<std::uint8_t>& seed(unsigned which) {
  static const std::array<std::vector<std::uint8_t>, 4> seeds = {
      test_objects::fixture::make_fixture(true, true).builder.bytes(),
      test_objects::fixture::make_fixture(true, false).builder.bytes(),
      test_objects::fixture::make_fixture(false, true).builder.bytes(),
      test_objects::fixture::make_fixture(false, false).builder.bytes()};
  return seeds[which % seeds.size()];
}

struct Layout {
  bool elf64;
  std::uint64_t shoff;
  std::size_t shentsize;
};

// A file cut inside its header reads as one whose section headers are at 0.
Layout layout_of(const std::vector<std::uint8_t>& file) {
  const bool elf64 = file.size() > EI_CLASS && file[EI_CLASS] == ELFCLASS64;
  const std::size_t at = elf64 ? 0x28 : 0x20;
  const std::size_t width = elf64 ? 8 : 4;
  std::uint64_t shoff = 0;
  if (file.size() >= at + width)
    std::memcpy(&shoff, file.data() + at, width);
  return {elf64, shoff, elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr)};
}

// Writes `width` bytes of `value` at `at` when they fit in the file.
void poke(std::vector<std::uint8_t>& file, std::uint64_t at, std::uint64_t value,
          std::size_t width) {
  if (at <= file.size() && file.size() - at >= width)
    std::memcpy(file.data() + at, &value, width);
}

// The offsets and widths of the fields an edit may set, per class.
struct Field {
  std::uint8_t at32, width32, at64, width64;
};
constexpr std::array<Field, 10> section_fields = {{
    {0, 4, 0, 4},   // sh_name
    {4, 4, 4, 4},   // sh_type
    {8, 4, 8, 8},   // sh_flags
    {16, 4, 24, 8}, // sh_offset
    {20, 4, 32, 8}, // sh_size
    {24, 4, 40, 4}, // sh_link
    {28, 4, 44, 4}, // sh_info
    {32, 4, 48, 8}, // sh_addralign
    {36, 4, 56, 8}, // sh_entsize
    {12, 4, 16, 8}, // sh_addr
}};
constexpr std::array<Field, 7> header_fields = {{
    {16, 2, 16, 2}, // e_type
    {18, 2, 18, 2}, // e_machine
    {32, 4, 40, 8}, // e_shoff
    {46, 2, 58, 2}, // e_shentsize
    {48, 2, 60, 2}, // e_shnum
    {50, 2, 62, 2}, // e_shstrndx
    {4, 1, 4, 1},   // EI_CLASS
}};

// The file offset of section `index`'s contents, from its header.
std::uint64_t contents_of(const std::vector<std::uint8_t>& file, const Layout& layout,
                          std::size_t index) {
  std::uint64_t offset = 0;
  const std::uint64_t at = layout.shoff + index * layout.shentsize + (layout.elf64 ? 24 : 16);
  if (at <= file.size() && file.size() - at >= (layout.elf64 ? 8U : 4U))
    std::memcpy(&offset, file.data() + at, layout.elf64 ? 8 : 4);
  return offset;
}

void edit(std::vector<std::uint8_t>& file, FuzzInput& recipe) {
  const auto kind = recipe.take<std::uint8_t>();
  const Layout layout = layout_of(file);
  const auto pick = [&](const auto& fields) -> const Field& {
    return fields[recipe.take<std::uint8_t>() % fields.size()];
  };
  switch (kind % 6) {
  case 0: { // a section header field
    const std::size_t section = recipe.take<std::uint8_t>() % 16U;
    const Field& field = pick(section_fields);
    const auto value = recipe.take<std::uint64_t>();
    poke(file, layout.shoff + section * layout.shentsize + (layout.elf64 ? field.at64 : field.at32),
         value, layout.elf64 ? field.width64 : field.width32);
    break;
  }
  case 1: { // a file header field
    const Field& field = pick(header_fields);
    poke(file, layout.elf64 ? field.at64 : field.at32, recipe.take<std::uint64_t>(),
         layout.elf64 ? field.width64 : field.width32);
    break;
  }
  case 2: { // a word inside some section's contents: a symbol, an entry, a name
    const std::size_t section = recipe.take<std::uint8_t>() % 16U;
    const auto at = contents_of(file, layout, section) + recipe.take<std::uint16_t>() % 512;
    poke(file, at, recipe.take<std::uint64_t>(), 1U << (recipe.take<std::uint8_t>() % 4));
    break;
  }
  case 3: // any byte
    if (!file.empty())
      file[recipe.take<std::uint32_t>() % file.size()] = recipe.take<std::uint8_t>();
    break;
  case 4: // a cut
    file.resize(std::min<std::size_t>(file.size(), recipe.take<std::uint32_t>() % 4096));
    break;
  default: // bytes appended, for fields that point past the end
    file.resize(file.size() + recipe.take<std::uint8_t>());
    break;
  }
}

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput recipe(data, size);
  std::vector<std::uint8_t> file = seed(recipe.take<std::uint8_t>());
  skarn_elf_cli::LoadOptions options = test_objects::fixture::fixture_options();
  const auto choice = recipe.take<std::uint8_t>();
  options.base = recipe.take<std::uint32_t>() & 0x7ffff;
  if ((choice & 1) != 0)
    options.machine = std::nullopt;
  if ((choice & 2) != 0)
    options.section_addresses = {{".data", recipe.take<std::uint32_t>() & 0xfffff}};
  if ((choice & 4) != 0)
    options.symbol_values.clear();
  if ((choice & 8) != 0)
    options.error_limit = recipe.take<std::uint8_t>() % 4;
  for (int edits = 0; edits < 16 && !recipe.empty(); ++edits)
    edit(file, recipe);
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  const std::vector<std::uint8_t> exact(file.begin(), file.end());

  // At most the limit is kept, the rest counted; something found is always shown.
  const auto bounded = [&](const skarn_elf_cli::Problems& problems) {
    return (options.error_limit == 0 || problems.kept.size() <= options.error_limit) &&
           (problems.unreported == 0 || !problems.kept.empty());
  };
  // The reader alone, as the link reads; the machine is the loader's option.
  std::optional<skarn_elf_link::FileProblem> stop;
  if (auto read = skarn_elf_link::ObjectFile::open("fuzz.o", exact); !read) {
    stop = std::move(read.error());
  } else if (!options.machine || read->machine == *options.machine) {
    if (auto contents = read->read(); !contents) {
      stop = std::move(contents.error());
    } else {
      const skarn_elf_link::SectionLabels labels(read->sections);
      for (const auto& finding : read->findings)
        check(!skarn_elf_link::describe(*read, finding, labels).what.empty(),
              "every finding has words");
    }
  }
  const auto object = LoadedObject::load(exact, options);
  if (stop)
    check(!object && object.error().kept.front() == skarn_elf_cli::Problem{stop->where, stop->what},
          "the loader stops where the reader stops, in its words");
  if (!object) {
    check(!object.error().kept.empty(), "a refused object names a problem");
    check(bounded(object.error()), "a refused object keeps problems up to the limit");
    return 0;
  }
  check(bounded(object->problems()), "the object keeps problems up to the limit");
  // Empty sections get an address but hold no byte of the image.
  std::uint64_t end = options.base;
  for (const auto& section : object->placed_sections())
    if (section.size != 0)
      end = std::max(end, section.address + section.size);
  check(end - options.base <= skarn_elf_cli::max_image_size, "the image stays within its bound");
  std::size_t entries = 0;
  const bool applied =
      object->list_relocations([](const auto&) {}, [&](const auto&, const auto&) { ++entries; });
  // Images near the bound are allowed but slow to build; the listing covers their entries.
  if (end - options.base > (std::uint64_t{1} << 24))
    return 0;
  const auto image = object->build_image();
  if (image)
    check(image->size() == end - options.base, "the image spans the layout");
  else
    check(!image.error().kept.empty() && bounded(image.error()),
          "a refused image names problems up to the limit");
  check(image.has_value() == (applied && object->problems().empty()),
        "relocs and image agree on whether the object is taken");
  static_cast<void>(object->defined_symbols());
  return 0;
}
