// SPDX-License-Identifier: MIT
// Loops over many items on several threads, a block of them at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace skarn_elf_link {

// Items a thread takes at a time: enough to outweigh handing them out.
inline constexpr std::size_t items_per_block = 16384;

struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
};

[[nodiscard]] constexpr std::size_t block_count(std::size_t items) noexcept {
  return (items + items_per_block - 1) / items_per_block;
}

[[nodiscard]] constexpr Block block_at(std::size_t index, std::size_t items) noexcept {
  return {index * items_per_block, std::min(items, (index + 1) * items_per_block)};
}

// The threads parallel_for runs on for `threads` (0: every core), `count` permitting.
[[nodiscard]] unsigned worker_count(unsigned threads, std::size_t count = SIZE_MAX);
// Calls `body(i)` for each i below `count` on up to `threads` threads (0:
// every core), the caller's among them, and returns when every call has.
void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& body);

} // namespace skarn_elf_link
