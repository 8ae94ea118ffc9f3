// SPDX-License-Identifier: MIT
// Loops over many items on several threads, a block of them at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace skarn_elf_link {

// What a thread takes of a loop's items at a time: at most items_per_block,
// enough to outweigh handing them out, and at least fewest_items_per_block
// where a loop's items are shared among many threads.
inline constexpr std::size_t items_per_block = 16384;
inline constexpr std::size_t fewest_items_per_block = 2048;

struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The threads parallel_for runs on for `threads` (0: every core), `count` permitting.
[[nodiscard]] unsigned worker_count(unsigned threads, std::size_t count = SIZE_MAX);

// `items` in blocks for a parallel_for on `threads`: two or more a thread
// where there are enough items, so that an array of a few tens of
// thousands is not left to three threads while the rest wait.
class Blocks {
public:
  Blocks(std::size_t items, unsigned threads) : items_(items) {
    const std::size_t workers = worker_count(threads);
    size_ = workers == 1 ? items_per_block
                         : std::clamp((items + (2 * workers) - 1) / (2 * workers),
                                      fewest_items_per_block, items_per_block);
  }
  [[nodiscard]] std::size_t count() const noexcept { return (items_ + size_ - 1) / size_; }
  [[nodiscard]] Block at(std::size_t index) const noexcept {
    return {index * size_, std::min(items_, (index + 1) * size_)};
  }

private:
  std::size_t items_;
  std::size_t size_;
};

// Calls `body(i)` for each i below `count` on up to `threads` threads (0:
// every core), the caller's among them, and returns when every call has.
void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& body);

// Has the pages of [begin, begin + bytes) mapped in on up to `threads`
// threads, their contents unchanged: a first touch costs microseconds a page,
// and a loop that fills fresh memory on one thread takes each in turn. Where
// the system cannot, they come in as they are first written.
void map_in(void* begin, std::size_t bytes, unsigned threads);
// The same for each of `ranges`; each page table's share of them is one
// thread's, since every fault takes the lock of its table.
void map_in(std::span<const std::span<std::uint8_t>> ranges, unsigned threads);

// `items` grown to `count` elements, its new pages mapped in on every thread
// first, where a resize alone would take each page's fault on this one.
template <class T> void resize_mapped(std::vector<T>& items, std::size_t count, unsigned threads) {
  if (count > items.size()) {
    if (count > items.capacity())
      items.reserve(std::max(count, 2 * items.capacity()));
    map_in(items.data() + items.size(), (count - items.size()) * sizeof(T), threads);
  }
  items.resize(count);
}

} // namespace skarn_elf_link
