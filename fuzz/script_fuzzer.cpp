// SPDX-License-Identifier: MIT
// libFuzzer target for the linker script reader. The input is a script; a
// NUL byte in it ends the script, and what follows is the text of every file
// an INCLUDE names (under the name it was asked for, so that including it
// from itself is a cycle, and a chain of other names runs into the depth
// bound). The reader must refuse a script with a placed message, or give a
// tree whose dump reads back into the same dump; every expression in the
// tree is then evaluated against a made-up link, and every pattern matched.
#include "script.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace script = skarn_elf_link::script;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// Every name is known and has a value made from it, so that evaluations go
// deep; a name beginning with 'u' is undefined, to take the error paths.
class MadeUpLink : public script::ExpressionContext {
public:
  std::expected<std::uint64_t, std::string> dot() override { return 0x1003; }
  std::expected<script::Value, std::string> symbol(std::string_view name) override {
    if (name.front() == 'u')
      return std::unexpected("undefined symbol");
    return script::Value{value_of(name), name.size() % 2 == 0};
  }
  bool defined(std::string_view name) override { return name.front() != 'u'; }
  std::expected<std::uint64_t, std::string> section(script::SectionQuery query,
                                                    std::string_view name) override {
    if (name.front() == 'u')
      return std::unexpected("undefined section");
    return value_of(name) + static_cast<std::uint64_t>(query);
  }
  std::expected<std::uint64_t, std::string> region(script::RegionQuery query,
                                                   std::string_view name) override {
    return value_of(name) << static_cast<unsigned>(query);
  }
  std::expected<std::uint64_t, std::string> constant(script::Constant constant) override {
    return 0x1000U << static_cast<unsigned>(constant);
  }

private:
  static std::uint64_t value_of(std::string_view name) {
    std::uint64_t value = 0xcbf29ce484222325U;
    for (const char c : name)
      value = (value ^ static_cast<unsigned char>(c)) * 0x100000001b3U;
    return value;
  }
};

void evaluate(const script::Expr& expr) {
  check(expr.depth <= script::max_expression_depth, "trees are no deeper than the bound");
  MadeUpLink link;
  const auto value = script::evaluate(expr, link);
  check(value.has_value() || !value.error().empty(), "a refused evaluation names a problem");
  const auto fill = script::fill_pattern(expr, link);
  check(!fill || !fill->empty(), "a fill pattern has bytes");
}

void match(const std::string& pattern) {
  static constexpr std::string_view names[] = {".text", ".text.startup", "crtbegin.o",
                                               "/usr/lib/libc.a", ""};
  for (const std::string_view name : names) {
    (void)script::glob_match(pattern, name);
    (void)script::file_matches(pattern, name, names[3]);
  }
  // A pattern with no special character matches itself alone.
  if (pattern.find_first_of("*?[\\") == std::string::npos)
    check(script::glob_match(pattern, pattern), "a plain pattern matches itself");
}

void walk(const script::Script& tree) {
  for (const auto& region : tree.regions) {
    evaluate(region.origin);
    evaluate(region.length);
  }
  for (const auto& statement : tree.statements) {
    if (const auto* assignment = std::get_if<script::Assignment>(&statement)) {
      evaluate(assignment->value);
    } else if (const auto* assertion = std::get_if<script::Assertion>(&statement)) {
      evaluate(assertion->condition);
    } else {
      const auto& section = std::get<script::OutputSection>(statement);
      for (const auto* expr : {&section.address, &section.load_address, &section.align,
                               &section.subalign, &section.fill})
        if (*expr)
          evaluate(**expr);
      for (const auto& item : section.items) {
        if (const auto* input = std::get_if<script::InputSection>(&item)) {
          match(input->file);
          for (const auto& pattern : input->sections)
            match(pattern.pattern);
        } else if (const auto* a = std::get_if<script::Assignment>(&item)) {
          evaluate(a->value);
        } else if (const auto* data = std::get_if<script::Data>(&item)) {
          evaluate(data->value);
        } else if (const auto* fill = std::get_if<script::Fill>(&item)) {
          evaluate(fill->pattern);
        } else {
          evaluate(std::get<script::Assertion>(item).condition);
        }
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  // Exact-size copies, so that AddressSanitizer sees any read past the end.
  const std::string text = input.substr(0, split);
  const std::string included = split == std::string::npos ? "" : input.substr(split + 1);
  const script::IncludeReader reader =
      [&](std::string_view name) -> std::expected<script::ScriptFile, std::string> {
    if (name.front() == 'm')
      return std::unexpected("cannot find linker script");
    return script::ScriptFile{std::string(name), included};
  };

  const auto tree = script::parse_script("f.ld", text, reader);
  if (!tree) {
    check(!tree.error().empty(), "a refused script names a problem");
    check(tree.error().find(":") != std::string::npos, "a refusal names its place");
    return 0;
  }
  const std::string dump = script::dump(*tree);
  const auto again = script::parse_script("dump.ld", dump);
  if (!again)
    std::fprintf(stderr, "dump:\n%s\nrefused: %s\n", dump.c_str(), again.error().c_str());
  check(again.has_value(), "the dump reads back");
  if (script::dump(*again) != dump)
    std::fprintf(stderr, "dump:\n%s\nagain:\n%s\n", dump.c_str(), script::dump(*again).c_str());
  check(script::dump(*again) == dump, "the dump reads back into the same dump");
  walk(*tree);
  return 0;
}
