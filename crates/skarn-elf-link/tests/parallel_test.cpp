// SPDX-License-Identifier: MIT
// Memory mapped in on several threads ahead of a fill: what a vector held and
// what a range holds stay as they were, whatever the thread count; and the
// blocks a loop's items are shared out in.
#include "parallel.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <span>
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

// Ranges that start and end mid-page, one of them over the edge between two
// page tables (every 2 MiB), are mapped in with every byte in and around
// them as it was, whether their pages were written before or never touched.
TEST(MapIn, LeavesEveryByteOfTheRangesAndAroundThemAsTheyWere) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (std::size_t{5} << 20) / page;
  void* mapped =
      ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* const bytes = static_cast<std::uint8_t*>(mapped);
  const auto written = [](std::size_t p, std::size_t at) {
    return p % 7 == 0 && at % 61 == 0 ? static_cast<std::uint8_t>(p + at + 1) : std::uint8_t{0};
  };
  for (std::size_t p = 0; p < pages; p += 7)
    for (std::size_t at = 0; at < page; at += 61)
      bytes[(p * page) + at] = written(p, at);
  // The first table edge at least a page in.
  const std::uintptr_t table = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes);
  const std::size_t edge = ((start + page + table - 1) & ~(table - 1)) - start;
  const std::vector<std::span<std::uint8_t>> ranges{
      {bytes + 5, 100},                           // within a page: nothing to map
      {bytes + page + 123, (3 * page) + 45},      // within one table
      {bytes + edge - (2 * page) - 9, 5 * page}}; // over an edge
  // Where the kernel can map pages in ahead, every whole page of the ranges
  // is in; looked at before the reads below map the zero page into the rest.
  map_in(ranges, 8);
#if defined(MADV_POPULATE_WRITE)
  if (::madvise(bytes, page, MADV_POPULATE_WRITE) == 0) {
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(::mincore(mapped, pages * page, resident.data()), 0);
    for (const std::span<std::uint8_t> range : ranges) {
      const auto begin = static_cast<std::size_t>(range.data() - bytes);
      for (std::size_t p = (begin + page - 1) / page; p < (begin + range.size()) / page; ++p)
        EXPECT_NE(resident[p] & 1U, 0U) << "page " << p;
    }
  }
#endif
  for (const unsigned threads : {1U, 8U}) {
    map_in(ranges, threads);
    map_in(bytes + (pages / 2 * page) + 17, 0, threads);
    map_in(bytes + edge - (page / 2), page, threads);
    for (std::size_t p = 0; p < pages; ++p) {
      std::size_t at = 0;
      while (at < page && bytes[(p * page) + at] == written(p, at))
        ++at;
      ASSERT_EQ(at, page) << threads << " threads, page " << p;
    }
  }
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
