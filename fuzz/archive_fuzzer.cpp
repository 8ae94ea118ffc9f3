// SPDX-License-Identifier: MIT
// libFuzzer target for the linker's ar archive reader. Bytes mutated blindly
// seldom get past the magic and the "`\n" that ends every header, so the
// first byte picks one of three readings of the rest: the archive as it is;
// the archive behind the "!<arch>\n" magic; or a recipe, whose members
// (short and long names, odd and even sizes, symbols for an index of either
// width) the test builder writes before edits of header fields, index words
// and any byte, and a cut. The reader must then refuse the archive with a
// message, or give members that lie inside it, in order and apart, and index
// entries that each name one of them.
#include "archive.hpp"
#include "archive_builder.hpp"
#include "fuzz_input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using test_objects::ArchiveBuilder;
using test_objects::SymbolIndex;

constexpr std::string_view magic = "!<arch>\n";

// Names draw on letters, digits, "_." and what ar gives a meaning: "/", " ", "#", newline.
constexpr std::string_view name_characters = "abcdefghijklmnopqrstuvwxyz0123456789_./ #\n";

std::string name_from(FuzzInput& recipe) {
  std::string name(1 + recipe.take<std::uint8_t>() % 24U, 'a');
  for (char& c : name)
    c = name_characters[recipe.take<std::uint8_t>() % name_characters.size()];
  return name;
}

// Writes `text` at `at` where it fits in the file.
void poke(std::vector<std::uint8_t>& file, std::size_t at, std::string_view text) {
  if (at <= file.size() && file.size() - at >= text.size())
    std::copy(text.begin(), text.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<std::uint8_t> from_recipe(FuzzInput& recipe) {
  const auto index = static_cast<SymbolIndex>(recipe.take<std::uint8_t>() % 3U);
  ArchiveBuilder builder(index);
  const std::size_t members = recipe.take<std::uint8_t>() % 8U;
  for (std::size_t i = 0; i < members; ++i) {
    std::string name = name_from(recipe);
    std::vector<std::uint8_t> bytes(recipe.take<std::uint8_t>() % 48U, std::uint8_t{'x'});
    std::vector<std::string> symbols(recipe.take<std::uint8_t>() % 4U);
    for (std::string& symbol : symbols)
      symbol = name_from(recipe);
    builder.member(std::move(name), std::move(bytes), std::move(symbols));
  }
  std::vector<std::uint8_t> file = builder.bytes();
  for (int edits = 0; edits < 8 && !recipe.empty(); ++edits) {
    const auto kind = recipe.take<std::uint8_t>();
    const std::size_t member = members == 0 ? 0 : recipe.take<std::uint8_t>() % members;
    const std::size_t header = members == 0 ? magic.size() : builder.header_offset(member);
    switch (kind % 6) {
    case 0: { // a member's size, any number below 65536
      const auto size = recipe.take<std::uint16_t>();
      poke(file, header + ArchiveBuilder::size_field,
           (std::to_string(size) + "          ").substr(0, 10));
      break;
    }
    case 1: { // a member's name, from the same alphabet
      std::string name = name_from(recipe);
      name.resize(16, ' ');
      poke(file, header + ArchiveBuilder::name_field, name);
      break;
    }
    case 2: { // a big-endian word of the index or of the long name table
      const auto value = recipe.take<std::uint32_t>();
      const std::string word = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                                static_cast<char>(value >> 8), static_cast<char>(value)};
      poke(file, magic.size() + ArchiveBuilder::header_size + recipe.take<std::uint8_t>(), word);
      break;
    }
    case 3: // any byte
      if (!file.empty())
        file[recipe.take<std::uint16_t>() % file.size()] = recipe.take<std::uint8_t>();
      break;
    case 4: // a cut
      file.resize(std::min<std::size_t>(file.size(), recipe.take<std::uint16_t>()));
      break;
    default: // bytes appended
      file.resize(file.size() + recipe.take<std::uint8_t>() % 64U, std::uint8_t{'\n'});
      break;
    }
  }
  return file;
}

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const auto reading = input.take<std::uint8_t>() % 3U;
  std::vector<std::uint8_t> file;
  if (reading == 2) {
    file = from_recipe(input);
  } else {
    if (reading == 1)
      file.assign(magic.begin(), magic.end());
    const auto rest = input.rest(size);
    file.insert(file.end(), rest.begin(), rest.end());
  }
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  const std::vector<std::uint8_t> exact(file.begin(), file.end());

  const auto archive = skarn_elf_link::read_archive(exact);
  if (!archive) {
    check(!archive.error().empty(), "a refused archive names a problem");
    return 0;
  }
  check(skarn_elf_link::is_archive(exact), "what is read is an archive");
  const std::less_equal<> not_after;
  const std::uint8_t* const begin = exact.data();
  std::size_t previous_end = magic.size();
  for (const auto& member : archive->members) {
    check(!member.name.empty(), "every member has a name");
    check(not_after(begin, member.bytes.data()) &&
              not_after(member.bytes.data(), begin + exact.size()),
          "every member starts inside the archive");
    const auto at = static_cast<std::size_t>(member.bytes.data() - begin);
    check(member.bytes.size() <= exact.size() - at, "every member ends inside the archive");
    check(at >= previous_end + ArchiveBuilder::header_size,
          "members are in order, each after its header");
    previous_end = at + member.bytes.size();
  }
  check(archive->has_index || archive->index.empty(), "index entries come from an index");
  for (const auto& entry : archive->index)
    check(entry.member < archive->members.size(), "every index entry names a member");
  return 0;
}
