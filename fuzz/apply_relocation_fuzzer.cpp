// SPDX-License-Identifier: MIT
// libFuzzer target: decodes an image, entries and an image base from the
// input and checks every call against the reference model: the right verdict
// and message, only the field's bits changed on success, nothing on failure,
// no allocation on success, for lists the same result as one by one, and for
// the field read back and the fit query the model's value and verdict.
#include "fuzz_input.hpp"
#include "judge.hpp"
#include "skarn_elf/skarn_elf.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Most inputs land on the type codes, offsets and values where the rules have edges.
skarn_elf::Relocation entry(FuzzInput& in, std::uint32_t base) {
  skarn_elf::Relocation r{};
  const auto code = in.take<std::uint8_t>();
  r.type = code < 0xf0 ? code % 20u : in.take<std::uint32_t>();
  const auto where = in.take<std::uint8_t>();
  switch (where % 4) {
  case 0:
  case 1: r.offset = in.take<std::uint8_t>() % 72; break;
  case 2: r.offset = std::numeric_limits<std::size_t>::max() - in.take<std::uint8_t>() % 16; break;
  default: r.offset = in.take<std::size_t>(); break;
  }
  const auto what = in.take<std::uint8_t>();
  const auto shift = in.take<std::uint8_t>() % 64;
  switch (what % 4) {
  case 0: r.value = in.take<std::uint64_t>(); break;
  case 1: r.value = in.take<std::uint64_t>() >> shift; break;
  case 2:
    r.value = base + (std::uint64_t{in.take<std::uint32_t>() & 0x3fffff} << (shift % 6));
    break;
  default: r.value = base - (in.take<std::uint8_t>() % 64); break;
  }
  return r;
}

[[noreturn]] void violated(const std::string& why) {
  std::fprintf(stderr, "property violated: %s\n", why.c_str());
  std::abort();
}

void single(FuzzInput& in) {
  const auto base = in.take<std::uint32_t>();
  const skarn_elf::Relocation r = entry(in, base);
  const std::vector<std::uint8_t> before = in.rest(64);
  // Exactly the image's size, so the sanitizer's redzone starts right after it.
  std::vector<std::uint8_t> image = before;
  if (auto why = judge::apply(before, image, r.offset, r.type, r.value, base))
    violated(*why);
  if (auto why = judge::read(image, r.offset, r.type, r.value, base))
    violated(*why);
}

void list(FuzzInput& in) {
  const auto base = in.take<std::uint32_t>();
  std::vector<skarn_elf::Relocation> entries(in.take<std::uint8_t>() % 8);
  for (auto& e : entries)
    e = entry(in, base);
  const std::vector<std::uint8_t> before = in.rest(64);
  std::vector<std::uint8_t> image = before;
  if (auto why = judge::apply_list(before, image, entries, base))
    violated(*why);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  if (in.take<std::uint8_t>() & 1)
    list(in);
  else
    single(in);
  return 0;
}
