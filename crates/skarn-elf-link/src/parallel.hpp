// SPDX-License-Identifier: MIT
// The writers' work cut into blocks of items for several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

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

// The threads `threads` asks for, as --threads reads it: 0 or more than
// there are cores is every core, as more would only take turns.
[[nodiscard]] inline std::size_t threads_for(unsigned threads) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  return threads == 0 || threads > cores ? cores : threads;
}

// Threads kept for several loops over parts, so that a loop starts no thread:
// starting and ending a thread maps and unmaps its stack.
class Team {
public:
  // Up to `threads` threads, the caller's among them.
  explicit Team(unsigned threads)
      : size_(threads_for(threads)), start_(static_cast<std::ptrdiff_t>(size_)),
        done_(static_cast<std::ptrdiff_t>(size_)) {
    threads_.reserve(size_ - 1);
    try {
      for (std::size_t i = 1; i < size_; ++i)
        threads_.emplace_back([this] {
          for (;;) {
            start_.arrive_and_wait();
            if (stopping_)
              return;
            work();
            done_.arrive_and_wait();
          }
        });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the barriers stop waiting for the others.
      for (std::size_t i = threads_.size() + 1; i < size_; ++i) {
        start_.arrive_and_drop();
        done_.arrive_and_drop();
      }
      size_ = threads_.size() + 1;
    }
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  ~Team() {
    stopping_ = true;
    if (!threads_.empty())
      start_.arrive_and_wait();
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Calls `body(part)` for each part below `parts`, each once, on the team's
  // threads, and returns when every call has.
  template <class Body> void run(std::size_t parts, const Body& body) {
    if (threads_.empty() || parts <= 1) {
      for (std::size_t part = 0; part < parts; ++part)
        body(part);
      return;
    }
    body_ = &body;
    call_ = [](const void* called, std::size_t part) { (*static_cast<const Body*>(called))(part); };
    parts_ = parts;
    next_ = 0;
    start_.arrive_and_wait();
    work();
    done_.arrive_and_wait();
  }

private:
  // noexcept: a body that throws ends the program on the caller's thread as
  // on the others, where waiting for the rest could never end.
  void work() noexcept {
    for (std::size_t part = next_.fetch_add(1); part < parts_; part = next_.fetch_add(1))
      call_(body_, part);
  }

  std::size_t size_;
  std::barrier<> start_;
  std::barrier<> done_;
  // Set before the start barrier, read after it.
  const void* body_ = nullptr;
  void (*call_)(const void*, std::size_t) = nullptr;
  std::size_t parts_ = 0;
  std::atomic<std::size_t> next_{0};
  bool stopping_ = false;
  std::vector<std::jthread> threads_; // last: joined before the barriers go
};

} // namespace skarn_elf_link
