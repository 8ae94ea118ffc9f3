// SPDX-License-Identifier: MIT
// libFuzzer target for the layout a script describes. The input is a
// script, laid out over a fixed firmware: startup code with a vector table,
// code, constants, data, bss, a common symbol, constructors, an orphan and a
// relocation between the objects. A script that reads may still fail to lay
// out, with errors; one that lays out must give a layout that holds: every
// section within the processor's 32 bits, no two with room in them sharing
// addresses (nor, when loaded, load addresses), every piece inside its
// section, every live input section placed in exactly one. A small layout is
// then relocated as well.
#include "context.hpp"
#include "object_builder.hpp"
#include "script.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace link = skarn_elf_link;
using test_objects::Builder;

constexpr std::uint64_t address_limit = std::uint64_t{1} << 32;
// Larger layouts are checked but not relocated, so that a script asking for
// gigabytes of output costs the fuzzer no memory.
constexpr std::uint64_t most_relocated = std::uint64_t{1} << 20;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

std::filesystem::path directory;
std::vector<std::string> inputs;

std::vector<std::uint8_t> bytes_of(std::size_t count) {
  return std::vector<std::uint8_t>(count, 0x5a);
}

void write_objects() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "skarn-link-fuzz-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "a scratch folder is made");
  directory = pattern;
  const auto write = [](const std::string& name, const Builder& object) {
    const std::string path = (directory / name).string();
    test_objects::write_file(path, object.bytes());
    inputs.push_back(path);
  };
  Builder startup(false);
  startup.progbits(".isr_vector", bytes_of(16), SHF_ALLOC, 4);
  const auto reset =
      startup.progbits(".text.Reset_Handler", bytes_of(12), SHF_ALLOC | SHF_EXECINSTR, 4);
  startup.symbol({"Reset_Handler", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(reset), 0});
  const auto etext = startup.symbol({"_etext", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF});
  const auto table = startup.symbol({"table", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF});
  startup.relocations(".rela.text.Reset_Handler", true, reset,
                      {{0, 4, etext, 0}, {4, 4, table, 4}});
  write("startup.o", startup);

  Builder main(false);
  const auto text = main.progbits(".text", bytes_of(40), SHF_ALLOC | SHF_EXECINSTR, 4);
  main.symbol({"main", STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text), 0});
  main.progbits(".rodata.str1.1", bytes_of(9), SHF_ALLOC | SHF_MERGE | SHF_STRINGS, 1);
  const auto data = main.progbits(".data", bytes_of(24), SHF_ALLOC | SHF_WRITE, 8);
  main.symbol({"table", STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(data), 0});
  main.nobits(".bss", 64, 16);
  main.symbol({"shared", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 32, 0, 48});
  main.section({".init_array.00100", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, 4, bytes_of(4)});
  main.section({".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, 4, bytes_of(4)});
  main.progbits(".ram_code", bytes_of(6), SHF_ALLOC | SHF_EXECINSTR | SHF_WRITE, 2);
  main.progbits(".comment", bytes_of(5), 0, 1);
  write("main.o", main);
}

void remove_objects() {
  std::filesystem::remove_all(directory);
}

// What a layout without errors must hold.
void check_layout(const link::Context& context) {
  for (const link::OutputSectionPlan& section : context.outputs) {
    check(section.address <= address_limit && address_limit - section.address >= section.size,
          "a section ends within 32 bits");
    check(section.load_address <= address_limit &&
              address_limit - section.load_address >= section.size,
          "a section is loaded within 32 bits");
    for (const link::Piece& piece : section.pieces)
      check(piece.offset <= section.size && section.size - piece.offset >= piece.size,
            "a piece lies inside its section");
    for (const auto& [offset, bytes] : section.data)
      check(offset <= section.size && section.size - offset >= bytes.size(),
            "a data statement lies inside its section");
    for (const auto& [offset, size] : section.gaps)
      check(offset <= section.size && section.size - offset >= size,
            "a filled gap lies inside its section");
  }
  for (const bool by_load : {false, true})
    for (const link::OutputSectionPlan& a : context.outputs)
      for (const link::OutputSectionPlan& b : context.outputs) {
        if (&a == &b || a.size == 0 || b.size == 0 ||
            (by_load && (a.type == SHT_NOBITS || b.type == SHT_NOBITS)))
          continue;
        const std::uint64_t at = by_load ? a.load_address : a.address;
        const std::uint64_t bt = by_load ? b.load_address : b.address;
        check(at + a.size <= bt || bt + b.size <= at, "sections do not overlap");
      }
  std::vector<unsigned> placed(context.outputs.size());
  for (const link::LinkedFile& file : context.files)
    for (std::size_t s = 1; s < file.state.size(); ++s) {
      if (file.state[s] != link::SectionState::live)
        continue;
      check(file.output[s] < context.outputs.size(), "a live section is placed");
      const auto& pieces = context.outputs[file.output[s]].pieces;
      check(std::ranges::count_if(pieces,
                                  [&](const link::Piece& piece) {
                                    return piece.section == s &&
                                           &context.files[piece.file] == &file;
                                  }) == 1,
            "a live section is placed once");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  write_objects();
  std::atexit(remove_objects);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = link::script::parse_script("fuzz.ld", text);
  if (!parsed)
    return 0;
  link::LinkOptions options;
  options.script = std::make_shared<const link::script::Script>(std::move(*parsed));
  options.error_limit = 0;
  options.threads = 1;
  options.gc_sections = size % 2 == 1;
  options.print_memory_usage = true;
  options.want_map = true;
  options.entry = "Reset_Handler";
  for (const std::string& path : inputs)
    options.inputs.push_back({path, false});

  // The driver's passes, with the layout checked before relocation.
  link::Context context(options);
  link::load_inputs(context);
  check(context.problems.errors() == 0, "the firmware's objects read");
  link::resolve_symbols(context);
  context.script = options.script.get();
  link::match_script(context);
  link::mark_live(context);
  link::lay_out(context);
  if (context.problems.errors() != 0)
    return 0;
  check_layout(context);
  std::uint64_t total = 0;
  for (const link::OutputSectionPlan& section : context.outputs)
    if (section.type != SHT_NOBITS)
      total += section.size;
  if (total <= most_relocated) {
    link::report_undefined(context);
    link::relocate(context);
  }
  return 0;
}
