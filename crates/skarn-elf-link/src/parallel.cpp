// SPDX-License-Identifier: MIT
// Threads kept for the whole process, which every parallel loop of a link
// and of its writers wakes in place of starting its own.
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace skarn_elf_link {

namespace {

// Threads kept for the whole process: a pass's parallel_for wakes them in
// place of starting its own, which cost more than a short pass's work. A
// call is published through atomics, and a thread that has just finished one
// looks for the next for a few tens of microseconds before it sleeps: a link
// runs dozens of passes one after the other, and waking every thread through
// one mutex took about 100 µs a pass.
class ThreadPool {
public:
  static ThreadPool& instance() {
    static ThreadPool pool;
    return pool;
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() {
    stop_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }

  // False, having run nothing, while another call has the pool: a link on
  // another thread, or a body's own parallel_for.
  bool run(std::size_t workers, std::size_t count, const std::function<void(std::size_t)>& body) {
    const std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock())
      return false;
    while (threads_.size() < workers - 1)
      threads_.emplace_back(
          [this, seen = generation_.load(std::memory_order_acquire)] { serve(seen); });
    body_ = &body;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    // A thread takes part by taking one of these places.
    const auto wanted = static_cast<std::int64_t>(workers - 1);
    places_.store(wanted, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    std::exception_ptr failure;
    try {
      work(body, count);
    } catch (...) {
      // The others stop at the next index; they must be done before `body` goes.
      next_.store(count, std::memory_order_relaxed);
      failure = std::current_exception();
    }
    // No place is taken from here on; those who took one are waited for.
    const std::int64_t left = places_.exchange(closed, std::memory_order_acq_rel);
    const auto took = static_cast<std::size_t>(wanted - std::max<std::int64_t>(left, 0));
    for (std::size_t done = finished_.load(std::memory_order_acquire); done != took;
         done = finished_.load(std::memory_order_acquire))
      if (!spin_until([&] { return finished_.load(std::memory_order_acquire) != done; }))
        finished_.wait(done, std::memory_order_acquire);
    body_ = nullptr;
    if (failure)
      std::rethrow_exception(failure);
    return true;
  }

private:
  // places_ between calls: far below zero, whatever threads take from it.
  static constexpr std::int64_t closed = INT64_MIN / 2;

  ThreadPool() = default;

  // Whether `ready` came true within a few tens of microseconds.
  template <class Ready> static bool spin_until(Ready ready) {
    for (int i = 0; i < 2000; ++i) {
      if (ready())
        return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return false;
  }

  void work(const std::function<void(std::size_t)>& body, std::size_t count) {
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next_.fetch_add(1, std::memory_order_relaxed))
      body(i);
  }

  void serve(std::uint64_t seen) {
    for (;;) {
      if (!spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; }))
        generation_.wait(seen, std::memory_order_acquire);
      seen = generation_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_acquire))
        return;
      // A place taken is one the call counts on; none are left once it is closed.
      if (places_.fetch_sub(1, std::memory_order_acq_rel) <= 0)
        continue;
      work(*body_, count_);
      finished_.fetch_add(1, std::memory_order_release);
      finished_.notify_one();
    }
  }

  std::mutex busy_; // held by the one call that has the pool
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> generation_{0}; // one more for every call
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::int64_t> places_{closed}; // left for pool threads to take
  std::atomic<std::size_t> finished_{0};     // threads done with the call
  std::vector<std::jthread> threads_;        // last: joined before the rest goes
};

} // namespace

unsigned worker_count(unsigned threads, std::size_t count) {
  static const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  // More threads than cores only take turns; a huge --threads is every core.
  return static_cast<unsigned>(
      std::min<std::size_t>(threads == 0 || threads > cores ? cores : threads, count));
}

void map_in(std::span<const std::span<std::uint8_t>> ranges, unsigned threads) {
#if defined(MADV_POPULATE_WRITE)
  static const long reported = ::sysconf(_SC_PAGESIZE);
  if (reported <= 0)
    return;
  const auto page = static_cast<std::uintptr_t>(reported);
  // One task per page table a range covers: each fault takes its table's
  // lock, and threads that share one wait there, all the longer where the
  // host preempts its holder.
  constexpr std::uintptr_t table_span = std::uintptr_t{1} << 21;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> tasks;
  for (const std::span<std::uint8_t> range : ranges) {
    // The whole pages within it; the partial ones at its ends wait for their first write.
    const auto begin = reinterpret_cast<std::uintptr_t>(range.data());
    std::uintptr_t at = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t end = (begin + range.size()) & ~(page - 1);
    while (at < end) {
      const std::uintptr_t next = std::min(end, (at & ~(table_span - 1)) + table_span);
      tasks.emplace_back(at, next);
      at = next;
    }
  }
  parallel_for(tasks.size(), threads, [&](std::size_t task) {
    const auto [begin, end] = tasks[task];
    // Only ever handed to madvise, which leaves the contents as they are.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* const first = reinterpret_cast<void*>(begin);
    // A failure (an older kernel) leaves the pages to their first write.
    static_cast<void>(::madvise(first, end - begin, MADV_POPULATE_WRITE));
  });
#else
  static_cast<void>(ranges);
  static_cast<void>(threads);
#endif
}

void map_in(void* begin, std::size_t bytes, unsigned threads) {
  const std::span<std::uint8_t> range(static_cast<std::uint8_t*>(begin), bytes);
  map_in(std::span(&range, 1), threads);
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& body) {
  const std::size_t workers = worker_count(threads, count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i)
      body(i);
    return;
  }
  if (ThreadPool::instance().run(workers, count, body))
    return;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
      body(i);
  };
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (std::size_t i = 1; i < workers; ++i)
    pool.emplace_back(work);
  work();
}

} // namespace skarn_elf_link
