// SPDX-License-Identifier: MIT
// Threads kept for the whole process, which every parallel loop of a link
// and of its writers wakes in place of starting its own.
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace skarn_elf_link {

namespace {

// Threads kept for the whole process: a pass's parallel_for wakes them in
// place of starting its own, which cost more than a short pass's work.
class ThreadPool {
public:
  static ThreadPool& instance() {
    static ThreadPool pool;
    return pool;
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  // False, having run nothing, while another call has the pool: a link on
  // another thread, or a body's own parallel_for.
  bool run(std::size_t workers, std::size_t count, const std::function<void(std::size_t)>& body) {
    const std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock())
      return false;
    {
      const std::lock_guard lock(mutex_);
      while (threads_.size() < workers - 1)
        threads_.emplace_back([this, seen = generation_] { serve(seen); });
      body_ = &body;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      wanted_ = workers - 1;
      joined_ = 0;
      finished_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    std::exception_ptr failure;
    try {
      work(body, count);
    } catch (...) {
      // The others stop at the next index; they must be done before `body` goes.
      next_.store(count, std::memory_order_relaxed);
      failure = std::current_exception();
    }
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return finished_ == wanted_; });
      body_ = nullptr;
    }
    if (failure)
      std::rethrow_exception(failure);
    return true;
  }

private:
  ThreadPool() = default;

  void work(const std::function<void(std::size_t)>& body, std::size_t count) {
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next_.fetch_add(1, std::memory_order_relaxed))
      body(i);
  }

  void serve(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_)
        return;
      seen = generation_;
      if (joined_ == wanted_)
        continue;
      ++joined_;
      const auto* body = body_;
      const std::size_t count = count_;
      lock.unlock();
      work(*body, count);
      lock.lock();
      if (++finished_ == wanted_)
        done_.notify_one();
    }
  }

  std::mutex busy_; // held by the one call that has the pool
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stop_ = false;
  std::uint64_t generation_ = 0; // one more for every call
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t wanted_ = 0;            // pool threads the call takes
  std::size_t joined_ = 0;            // of them, those that have started on it
  std::size_t finished_ = 0;          // and those done
  std::vector<std::jthread> threads_; // last: joined before the rest goes
};

} // namespace

unsigned worker_count(unsigned threads, std::size_t count) {
  static const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  // More threads than cores only take turns; a huge --threads is every core.
  return static_cast<unsigned>(
      std::min<std::size_t>(threads == 0 || threads > cores ? cores : threads, count));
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
