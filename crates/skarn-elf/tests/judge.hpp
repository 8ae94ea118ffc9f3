// SPDX-License-Identifier: MIT
// Judges calls for the binaries that count allocations: the reference
// model's verdict and bytes, no allocation on success, and every error
// releasing what it took.
#pragma once

#include "counting_allocator.hpp"
#include "reference.hpp"
#include "skarn_elf/skarn_elf.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

namespace judge {

// The verdict on one counted call: a broken rule first, then an allocation on
// success, then an error that kept some of what it took.
inline std::optional<std::string> counted(std::optional<std::string> why, bool allocated,
                                          long live_before, const char* call) {
  // A description allocates itself, so the release count speaks only without one.
  if (why)
    return why;
  if (allocated)
    return std::string("a successful ") + call + " allocated";
  if (counting::live() != live_before)
    return std::string("an error of a ") + call + " did not release what it allocated";
  return std::nullopt;
}

// One call on `image`, which holds `before`. Returns the first broken rule.
inline std::optional<std::string> apply(std::span<const std::uint8_t> before,
                                        std::span<std::uint8_t> image, std::size_t offset,
                                        std::uint32_t code, std::uint64_t value,
                                        std::uint32_t base) {
  const long made = counting::allocations();
  const long live = counting::live();
  bool allocated = false;
  std::optional<std::string> why;
  {
    const auto result = skarn_elf::apply_relocation(image, offset, code, value, base);
    allocated = result.has_value() && counting::allocations() != made;
    why = reference::verify(before, image, offset, code, value, base, result);
  }
  return counted(why, allocated, live, "call");
}

// One read of `image`, with the fit query for `value` beside it: the reference
// model's verdicts, and neither a successful read nor the query allocating.
inline std::optional<std::string> read(std::span<const std::uint8_t> image, std::size_t offset,
                                       std::uint32_t code, std::uint64_t value,
                                       std::uint32_t base) {
  const long made = counting::allocations();
  const long live = counting::live();
  bool allocated = false;
  std::optional<std::string> why;
  {
    const auto result = skarn_elf::read_relocation(image, offset, code, base);
    const long lookups = counting::allocations();
    why = reference::verify_fit(code, value, base);
    (void)skarn_elf::relocation_info(code);
    allocated = (result.has_value() && lookups != made) || counting::allocations() != lookups;
    if (!why)
      why = reference::verify_read(image, offset, code, base, result);
  }
  return counted(why, allocated, live, "read or lookup");
}

// One list call on `image`, which holds `before`, against its entries one by one.
inline std::optional<std::string> apply_list(std::span<const std::uint8_t> before,
                                             std::span<std::uint8_t> image,
                                             std::span<const skarn_elf::Relocation> entries,
                                             std::uint32_t base) {
  const auto want = reference::one_by_one(before, entries, base);
  const long made = counting::allocations();
  const auto result = skarn_elf::apply_relocations(image, entries, base);
  if (result.has_value() != want.failures.empty())
    return "list and single calls disagree on success";
  if (result.has_value()) {
    if (counting::allocations() != made)
      return "a successful list allocated";
    if (!std::equal(image.begin(), image.end(), want.image.begin(), want.image.end()))
      return "list result differs from one by one";
  } else {
    if (result.error() != want.failures)
      return "list failures differ from one by one";
    if (!std::equal(image.begin(), image.end(), before.begin(), before.end()))
      return "a failed list changed the image";
  }
  return std::nullopt;
}

} // namespace judge
