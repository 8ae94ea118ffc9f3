// SPDX-License-Identifier: MIT
// With every global allocation counted: shows that a successful relocation
// allocates nothing and that an error frees what it took.
#include "skarn_elf/skarn_elf.hpp"

#include "counting_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using skarn_elf::apply_relocation;

// Each test reads the counters, makes its calls and compares the counters again, so buffers and
// lists have to be built before the first reading. Successful calls are held to the running total,
// which a matching release cannot hide. Failing calls are held to the live count, read only after
// the result has gone out of scope. The single and list tests draw on the same table of accepted
// calls.
struct Call {
  std::size_t offset;
  std::uint32_t code;
  std::uint64_t value;
  std::uint32_t base;
};

// One accepted call per code, at the edges of each range.
const std::vector<Call> accepted = {
    {9, 0, 0, 0},          {3, 1, 0xff, 0},          {2, 2, 0xffff, 0},      {0, 3, 0xfffff, 0},
    {0, 4, 0xffffffff, 0}, {0, 5, ~0ull, 0},         {1, 6, 0x3fffc + 5, 5}, {0, 7, 0xffffc, 0},
    {0, 8, 0x1ffffc, 0},   {0, 9, 0x50000, 0x4c000}, {2, 14, 0x7fff8, 0},    {2, 15, 0xffff0, 0},
    {2, 16, 0x1fffe0, 0},  {0, 17, 0x1fffff, 0},
};

TEST(Allocation, SuccessAllocatesNothing) {
  // Eight bytes hold the four-byte fields at offsets 0 to 3. The code 0 row uses offset 9, past
  // the end, and must still succeed.
  std::vector<std::uint8_t> image(8, 0xff);
  const long before = counting::allocations();
  for (const Call& c : accepted) {
    for (std::uint64_t step = 0; step < 64; ++step) {
      const auto result = apply_relocation(image, c.offset, c.code, c.value, c.base);
      ASSERT_TRUE(result.has_value());
    }
  }
  // A local word viewed as four bytes gives write its source without a heap buffer that would be
  // counted.
  std::uint32_t word = 0;
  ASSERT_TRUE(skarn_elf::read_u32(image, 4).has_value());
  ASSERT_TRUE(skarn_elf::write(image, 0, {reinterpret_cast<std::uint8_t*>(&word), 4}).has_value());
  EXPECT_EQ(counting::allocations() - before, 0);
}

TEST(Allocation, ListSuccessAllocatesNothingAndFailureOnlyItsList) {
  std::vector<std::uint8_t> image(8, 0xff);
  std::vector<skarn_elf::Relocation> list;
  list.reserve(accepted.size() + 1);
  // The list's image-relative entries all share one base.
  const std::uint32_t base = 0x4c000;
  // Rows with a base are shifted to the shared one, keeping value minus base: code 6 becomes
  // 0x3fffc + 0x4c000 = 0x8bffc, while code 9 already uses that base and stays 0x50000.
  for (const Call& c : accepted)
    list.push_back({c.offset, c.code, c.base ? c.value - c.base + base : c.value});
  const long before = counting::allocations();
  ASSERT_TRUE(skarn_elf::apply_relocations(image, list, base).has_value());
  ASSERT_TRUE(skarn_elf::apply_relocations(image, {}, 0).has_value());
  EXPECT_EQ(counting::allocations() - before, 0);

  list.push_back({0, 12, 0});
  // Read after the push, so that storage owned by the list is on both sides of the comparison.
  const long live_before = counting::live();
  {
    const auto result = skarn_elf::apply_relocations(image, list, base);
    ASSERT_FALSE(result.has_value());
  }
  EXPECT_EQ(counting::live(), live_before);
}

TEST(Allocation, DroppedErrorsReleaseTheirText) {
  std::vector<std::uint8_t> image(4, 0);
  const Call refused[] = {
      {0, 10, 0, 0},    // unknown code
      {0, 4, ~0ull, 0}, // unrepresentable
      {3, 4, 1, 0},     // outside the image
  };
  for (const Call& c : refused) {
    const long live_before = counting::live();
    const long made_before = counting::allocations();
    {
      const auto result = apply_relocation(image, c.offset, c.code, c.value, c.base);
      ASSERT_FALSE(result.has_value());
      // Checked while the result is alive; without an allocation here the live count below would
      // match trivially.
      EXPECT_GT(counting::allocations() - made_before, 0) << "the message text is owned";
    }
    EXPECT_EQ(counting::live(), live_before) << "code " << c.code;
  }
}

} // namespace
