// SPDX-License-Identifier: MIT
// Problems of a link as values, rendered once, in lld's shape, by one sink
// that counts errors for --error-limit and groups undefined references per
// symbol across files.
#pragma once

#include "link.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace skarn_elf_link {

class ProblemSink {
public:
  explicit ProblemSink(std::size_t error_limit) : limit_(error_limit) {}

  // "error: <text>", then each note as its own line (">>> defined at a.o:(.text+0x0)").
  void error(std::string text, std::vector<std::string> notes = {});
  void warning(std::string text);
  // A line that is neither, such as --print-gc-sections' "removing unused section ...".
  void message(std::string text);
  // One reference to a symbol nothing defines; the references to one symbol
  // become one error, naming the first three places and counting the rest.
  void undefined(std::string_view symbol, std::string referenced_at);
  // Errors found and not kept (each place keeps at most the limit).
  void count_unreported(std::size_t count);
  // Renders the undefined symbols collected so far, each as one error, in
  // the order they were first referenced.
  void report_undefined();

  [[nodiscard]] std::size_t errors() const noexcept { return errors_; }
  [[nodiscard]] bool stopped() const noexcept { return limit_ != 0 && errors_ >= limit_; }
  [[nodiscard]] Diagnostics finish() &&;

private:
  struct Undefined {
    std::string name;
    std::vector<std::string> places; // the first three
    std::size_t more = 0;
  };
  bool accept_error();

  std::size_t limit_;
  std::size_t errors_ = 0;
  bool told_stopped_ = false;
  std::vector<std::string> lines_;
  std::vector<Undefined> undefined_;
  std::unordered_map<std::string, std::size_t> undefined_index_;
};

} // namespace skarn_elf_link
