// SPDX-License-Identifier: MIT
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using skarn_elf::ElfError;
using skarn_elf::read_u32;
using skarn_elf::write;
using Bytes = std::vector<std::uint8_t>;

// Checks the bounds rule that reads and writes share: an access succeeds only when its whole range
// lies inside the image, and is otherwise refused with the error held in outside. The offsets
// built from far sit at the top of the size_t range, where adding a length can wrap round to a
// small number. A refused write must also leave the image byte for byte as it was.
constexpr std::size_t far = std::numeric_limits<std::size_t>::max();
const ElfError outside = ElfError::Link{"relocation outside section"};

TEST(ReadU32, LittleEndianWithinBounds) {
  const Bytes image = {0x00, 0x00, 0xf0, 0xff, 0x12};
  EXPECT_EQ(read_u32(image, 0), 0xfff00000u);
  EXPECT_EQ(read_u32(image, 1), 0x12fff000u);
  // Offset 2 would need six bytes of five. The sum far - 3 + 4 wraps to 0, so a bounds check on
  // that sum alone would accept it.
  for (const std::size_t offset :
       {std::size_t{2}, std::size_t{5}, std::size_t{6}, far - 3, far - 2, far})
    EXPECT_EQ(read_u32(image, offset), std::unexpected(outside)) << "offset " << offset;
  EXPECT_EQ(read_u32({}, 0), std::unexpected(outside));
}

TEST(Write, AllOrNothing) {
  const Bytes two = {0xaa, 0xbb};
  // An empty write still has its offset checked: 4, the end of the image, is accepted and 5 is
  // not.
  const struct {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    bool fits;
  } cases[] = {
      {2, two, true},        {0, two, true},         {3, two, false},         {4, {}, true},
      {5, {}, false},        {0, Bytes(4, 7), true}, {1, Bytes(4, 7), false}, {far, two, false},
      {far - 1, two, false}, {far, {}, false},
  };
  for (const auto& c : cases) {
    Bytes image = {1, 2, 3, 4};
    Bytes want = image;
    if (c.fits)
      std::copy(c.bytes.begin(), c.bytes.end(),
                want.begin() + static_cast<std::ptrdiff_t>(c.offset));
    const auto result = write(image, c.offset, c.bytes);
    EXPECT_EQ(result.has_value(), c.fits) << "offset " << c.offset;
    if (!c.fits) {
      EXPECT_EQ(result.error(), outside);
    }
    EXPECT_EQ(image, want) << "offset " << c.offset;
  }
}

TEST(Write, EmptyImage) {
  EXPECT_TRUE(write({}, 0, {}).has_value());
  const std::array<std::uint8_t, 1> one = {9};
  EXPECT_EQ(write({}, 0, one), std::unexpected(outside));
}

} // namespace
