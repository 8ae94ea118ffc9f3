// SPDX-License-Identifier: MIT
// Memory mapped in on several threads ahead of a fill: what a vector held and
// what a range holds stay as they were, whatever the thread count; and the
// blocks a loop's items are shared out in.
#include "parallel.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf_link::map_in;
using skarn_elf_link::resize_mapped;

// Shaped like a piece of an output section: 40 bytes, defaults that are not zero.
struct Item {
  std::uint32_t file = 7;
  std::uint32_t section = 0;
  std::uint32_t symbol = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
};

TEST(ResizeMapped, KeepsWhatTheVectorHeldAndValueInitialisesTheRest) {
  struct Case {
    std::size_t before;
    std::size_t reserved;
    std::size_t after;
  };
  // Across many pages, within the room already reserved, by one item, and smaller.
  const Case cases[] = {{0, 0, 100000}, {3, 0, 5000},    {1000, 60000, 50000},
                        {99, 0, 100},   {5000, 0, 5000}, {5000, 0, 17}};
  for (const unsigned threads : {1U, 8U})
    for (const Case& c : cases) {
      std::vector<Item> items;
      items.reserve(c.reserved);
      for (std::size_t i = 0; i < c.before; ++i)
        items.push_back({.file = static_cast<std::uint32_t>(i), .offset = 3 * i});
      resize_mapped(items, c.after, threads);
      ASSERT_EQ(items.size(), c.after);
      for (std::size_t i = 0; i < c.after; ++i) {
        const Item& item = items[i];
        if (i < c.before) {
          ASSERT_EQ(item.file, i) << threads << " threads, item " << i;
          ASSERT_EQ(item.offset, 3 * i) << threads << " threads, item " << i;
        } else {
          ASSERT_EQ(item.file, 7U) << threads << " threads, item " << i;
          ASSERT_EQ(item.alignment, 1U) << threads << " threads, item " << i;
          ASSERT_EQ(item.offset, 0U) << threads << " threads, item " << i;
        }
      }
    }
}

TEST(MapIn, LeavesEveryByteOfTheRangeAndAroundItAsItWas) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = 300;
  void* mapped =
      ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* const bytes = static_cast<std::uint8_t*>(mapped);
  // Some pages written before, some never touched; the range starts and ends mid-page.
  for (std::size_t p = 0; p < pages; p += 7)
    for (std::size_t at = 0; at < page; at += 61)
      bytes[p * page + at] = static_cast<std::uint8_t>(p + at + 1);
  const std::size_t begin = page + 123;
  const std::size_t end = (pages - 2) * page + 45;
  for (const unsigned threads : {1U, 8U}) {
    map_in(bytes + begin, end - begin, threads);
    for (std::size_t p = 0; p < pages; ++p)
      for (std::size_t at = 0; at < page; ++at) {
        const std::uint8_t expected =
            p % 7 == 0 && at % 61 == 0 ? static_cast<std::uint8_t>(p + at + 1) : 0;
        ASSERT_EQ(bytes[p * page + at], expected) << threads << " threads, page " << p;
      }
  }
  // Nothing of an empty or sub-page range.
  map_in(bytes + 5, 0, 8);
  map_in(bytes + 5, 100, 8);
  EXPECT_EQ(bytes[0], 1);
  ::munmap(mapped, pages * page);
}

// Blocks cover the items once, in order; no block is larger than a thread
// takes at a time, and an array of some tens of thousands is shared by
// every worker, not left to the two or three its largest blocks make.
TEST(Blocks, CoverEveryItemOnceAndShareThemAmongTheWorkers) {
  using skarn_elf_link::Blocks;
  for (const unsigned threads : {1U, 2U, 8U, 0U})
    for (const std::size_t items : {std::size_t{0}, std::size_t{1}, std::size_t{2047},
                                    std::size_t{40000}, std::size_t{1} << 20}) {
      const Blocks blocks(items, threads);
      std::size_t next = 0;
      for (std::size_t b = 0; b < blocks.count(); ++b) {
        const auto [begin, end] = blocks.at(b);
        EXPECT_EQ(begin, next) << items << " items, block " << b;
        EXPECT_GT(end, begin);
        EXPECT_LE(end - begin, skarn_elf_link::items_per_block);
        next = end;
      }
      EXPECT_EQ(next, items) << items << " items on " << threads << " threads";
      const std::size_t workers = skarn_elf_link::worker_count(threads);
      const std::size_t shared = std::min(workers, items / skarn_elf_link::fewest_items_per_block);
      if (workers > 1) {
        EXPECT_GE(blocks.count(), shared) << items << " items on " << workers << " workers";
      }
    }
}

} // namespace
