// SPDX-License-Identifier: MIT
#include "reference.hpp"
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using skarn_elf::apply_relocations;
using skarn_elf::ElfError;
using skarn_elf::Relocation;
using skarn_elf::RelocationFailure;
using Bytes = std::vector<std::uint8_t>;
using Failures = std::vector<RelocationFailure>;

ElfError link(std::string message) {
  return ElfError::Link{std::move(message)};
}

struct ListCase {
  const char* what;
  Bytes before;
  std::vector<Relocation> list;
  std::uint32_t base;
  Bytes after;       // on success
  Failures failures; // when not empty, the image must come back as `before`
};

TEST(ApplyRelocations, Lists) {
  const ListCase cases[] = {
      {"empty list", {1, 2, 3}, {}, 0, {1, 2, 3}, {}},
      {"empty image, no-op entries", {}, {{99, 0, 5}}, 0, {}, {}},
      {"later entry sees the earlier one's bytes",
       {0, 0, 0, 0, 0},
       {{0, 4, 0xffffffff}, {1, 2, 0x1234}, {0, 3, 0}},
       0,
       {0x00, 0x00, 0x10, 0xff, 0x00},
       {}},
      {"image-relative entries share the base",
       {0, 0, 0, 0, 0, 0},
       {{0, 6, 0x1008}, {2, 9, 0x5000}},
       0x1000,
       {0x02, 0x00, 0x00, 0x00, 0x01, 0x00},
       {}},
      {"invalid last entry leaves everything",
       {9, 9, 9, 9},
       {{0, 4, 1}, {0, 1, 2}, {3, 2, 1}},
       0,
       {},
       {{2, link("relocation outside section")}}},
      {"all invalid, each reported in order",
       {9, 9, 9, 9},
       {{0, 10, 0}, {0, 1, 0x100}, {1, 4, 0}, {0, 6, 1}},
       4,
       {},
       {{0, link("unknown Vortan relocation 10")},
        {1, link("unrepresentable relocation type 1 value 0x100")},
        {2, link("relocation outside section")},
        {3, link("unrepresentable relocation type 6 value 0x1")}}},
      {"invalid entries between valid ones",
       {0, 0, 0, 0},
       {{0, 1, 1}, {0, 18, 0}, {1, 1, 2}, {4, 1, 3}},
       0,
       {},
       {{1, link("unknown Vortan relocation 18")},
        {3, link("unrepresentable relocation type 1 value 0x3")}}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = c.before;
    const auto result = apply_relocations(image, c.list, c.base);
    if (c.failures.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().front().error;
      EXPECT_EQ(image, c.after);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.failures);
      EXPECT_EQ(image, c.before);
    }
  }
}

// The list call on a copy of `image` must give what its entries give one by
// one: the same image, or the same failures and the image untouched.
void expect_one_by_one(const Bytes& image, const std::vector<Relocation>& list, std::uint32_t base,
                       bool& valid) {
  const auto want = reference::one_by_one(image, list, base);
  Bytes together = image;
  const auto result = apply_relocations(together, list, base);
  valid = want.failures.empty();
  if (valid) {
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(together, want.image);
  } else {
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error(), want.failures);
    ASSERT_EQ(together, image);
  }
}

// The list must agree with applying its entries one at a time.
TEST(ApplyRelocations, AgreesWithOneByOne) {
  std::mt19937_64 rng(7);
  const std::uint32_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 15, 16, 17, 40};
  int all_valid = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes image(rng() % 24);
    for (auto& b : image)
      b = static_cast<std::uint8_t>(rng());
    const auto base = static_cast<std::uint32_t>((rng() % 64) * 4);
    // Short lists, mostly valid: a few must come out entirely valid.
    std::vector<Relocation> list(rng() % 6);
    for (auto& r : list) {
      r.type = codes[rng() % std::size(codes)];
      r.offset = rng() % (image.size() + 2);
      r.value = rng() % 8 ? base + (rng() % 0x100) * 32 : rng();
    }

    bool valid = false;
    ASSERT_NO_FATAL_FAILURE(expect_one_by_one(image, list, base, valid)) << "round " << round;
    all_valid += valid ? 1 : 0;
  }
  EXPECT_GT(all_valid, 300);
}

// Long lists in runs of one type, as code and data sections hold them: a
// block of one type is checked by its largest value and offset and stored
// with the type's own width, so runs that straddle blocks, fields that overlap
// within a run, fields at the image's end and one bad value in a long run must
// all come out as they do one by one.
TEST(ApplyRelocations, RunsOfOneTypeAgreeWithOneByOne) {
  std::mt19937_64 rng(11);
  const auto& codes = skarn_elf::relocation_types;
  int all_valid = 0;
  int refused = 0;
  for (int round = 0; round < 600; ++round) {
    Bytes image(8 + rng() % 300);
    for (auto& b : image)
      b = static_cast<std::uint8_t>(rng());
    const auto base = static_cast<std::uint32_t>(rng() % 2 ? (rng() % 64) * 4 : rng() % 0x10000);
    std::vector<Relocation> list;
    const std::size_t length = rng() % 160;
    while (list.size() < length) {
      // Now and then a code outside the set, alone or as a whole run.
      const std::uint32_t type = rng() % 60 ? codes[rng() % codes.size()] : 12;
      const auto info = skarn_elf::relocation_info(type);
      const auto range = skarn_elf::accepted_values(type, base);
      const std::size_t width = info ? info->width : 4;
      const std::size_t stride = rng() % 3 ? width : rng() % 9;
      std::size_t offset = rng() % (image.size() - width + 1);
      for (std::size_t run = 1 + rng() % 80; run > 0 && list.size() < length; --run) {
        std::uint64_t value = rng();
        if (range && rng() % 300 != 0) {
          const std::uint64_t steps = (range->highest - range->lowest) / range->step;
          value = range->lowest + range->step * (steps == UINT64_MAX ? rng() : rng() % (steps + 1));
        }
        // Most fields stay inside; a few run off the end.
        list.push_back(
            {rng() % 200 ? offset % (image.size() - width + 1) : image.size(), type, value});
        offset += stride;
      }
    }

    bool valid = false;
    ASSERT_NO_FATAL_FAILURE(expect_one_by_one(image, list, base, valid)) << "round " << round;
    (valid ? all_valid : refused) += 1;
  }
  EXPECT_GT(all_valid, 100);
  EXPECT_GT(refused, 100);
}

} // namespace
