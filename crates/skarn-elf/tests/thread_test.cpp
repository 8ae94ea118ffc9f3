// SPDX-License-Identifier: MIT
// The library keeps no state, so calls on different images, or on disjoint
// parts of one buffer, are independent, and one list may serve every thread.
// Many threads at once apply mixed valid and invalid relocations and read the
// fields back; each must see exactly what it sees alone. The parts of the
// shared buffer are neighbours: under the tsan preset a store or read that
// strays past its part is a data race ThreadSanitizer reports, and without it
// the neighbour's bytes come out wrong.
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <latch>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using skarn_elf::ElfError;
using skarn_elf::Relocation;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t image_base = 0x4c000;
constexpr unsigned thread_count = 8;
constexpr std::size_t part_size = 48;   // each thread's part of the shared buffer
constexpr std::size_t image_size = 160; // each thread's own image
constexpr std::size_t entries = 300;    // per thread, for each of the two
constexpr int rounds = 10;

// Results as text, so that a mismatch prints readably.
std::string text(const ElfError& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

std::string text(const std::expected<void, ElfError>& r) {
  return r ? "ok" : text(r.error());
}

std::string text(const std::expected<std::uint64_t, ElfError>& r) {
  if (!r)
    return text(r.error());
  std::ostringstream os;
  os << std::hex << "0x" << *r;
  return os.str();
}

std::string text(const std::expected<void, std::vector<skarn_elf::RelocationFailure>>& r) {
  if (r)
    return "ok";
  std::string s;
  for (const auto& failure : r.error())
    s += std::to_string(failure.index) + ": " + text(failure.error) + "; ";
  return s;
}

// Every code of the set and some refused ones; values that fit and values that
// do not; offsets that put the field inside `room`, across its end and past it.
std::vector<Relocation> mixed_entries(std::uint64_t seed, std::size_t room) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> codes(skarn_elf::relocation_types.begin(),
                                   skarn_elf::relocation_types.end());
  codes.insert(codes.end(), {10, 13, 18, 0xffffffff});
  std::vector<Relocation> list;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint32_t code = codes[rng() % codes.size()];
    std::uint64_t value = rng() >> (rng() % 64);
    switch (rng() % 4) {
    case 0: value &= ~std::uint64_t{0x1f}; break;          // aligned for every scaled type
    case 1: value = image_base + (value & 0x3fffc); break; // near the base
    default: break;
    }
    list.push_back({rng() % (room + 8), code, value});
  }
  return list;
}

Bytes initial_bytes(std::uint64_t seed, std::size_t size) {
  std::mt19937_64 rng(seed);
  Bytes bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Everything one thread does and sees.
struct Outcome {
  std::vector<std::string> own_calls; // apply_relocation on its own image, in order
  Bytes own_image;
  std::vector<std::string> part_calls; // the same on its part of the shared buffer
  Bytes part;
  std::vector<std::string> reads;      // read_relocation of every entry afterwards
  std::vector<std::string> list_calls; // apply_relocations with each shared list
  std::vector<Bytes> list_images;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome work(unsigned thread, std::span<std::uint8_t> part,
             const std::vector<std::vector<Relocation>>& shared_lists) {
  const auto own_entries = mixed_entries(2 * thread + 1, image_size);
  const auto part_entries = mixed_entries(2 * thread + 2, part.size());
  Outcome out;
  out.own_image = initial_bytes(thread, image_size);
  for (const Relocation& e : own_entries)
    out.own_calls.push_back(
        text(skarn_elf::apply_relocation(out.own_image, e.offset, e.type, e.value, image_base)));

  const Bytes start = initial_bytes(1000 + thread, part.size());
  std::copy(start.begin(), start.end(), part.begin());
  for (const Relocation& e : part_entries)
    out.part_calls.push_back(
        text(skarn_elf::apply_relocation(part, e.offset, e.type, e.value, image_base)));

  for (const Relocation& e : own_entries)
    out.reads.push_back(
        text(skarn_elf::read_relocation(out.own_image, e.offset, e.type, image_base)));
  for (const Relocation& e : part_entries)
    out.reads.push_back(text(skarn_elf::read_relocation(part, e.offset, e.type, image_base)));
  out.part.assign(part.begin(), part.end());

  for (const auto& list : shared_lists) {
    Bytes image = initial_bytes(2000 + thread, image_size);
    out.list_calls.push_back(text(skarn_elf::apply_relocations(image, list, image_base)));
    out.list_images.push_back(std::move(image));
  }
  return out;
}

TEST(Threads, ConcurrentCallsSeeWhatOneThreadSees) {
  // Two lists every thread applies: one that is refused in part, and the
  // entries of it that apply_relocation accepts one by one, which pass whole.
  const std::vector<Relocation> mixed = mixed_entries(99, image_size);
  std::vector<Relocation> accepted;
  Bytes scratch(image_size);
  for (const Relocation& e : mixed)
    if (skarn_elf::apply_relocation(scratch, e.offset, e.type, e.value, image_base))
      accepted.push_back(e);
  const std::vector<std::vector<Relocation>> shared_lists = {mixed, accepted};

  // One thread first: the outcomes every concurrent round must reproduce.
  Bytes alone(thread_count * part_size);
  std::vector<Outcome> expected;
  std::size_t ok = 0;
  std::size_t refused = 0;
  for (unsigned t = 0; t < thread_count; ++t) {
    expected.push_back(work(t, std::span(alone).subspan(t * part_size, part_size), shared_lists));
    for (const auto* calls : {&expected.back().own_calls, &expected.back().part_calls})
      for (const std::string& call : *calls)
        ++(call == "ok" ? ok : refused);
  }
  // The mix has to exercise both paths, and the lists both outcomes.
  EXPECT_GT(ok, thread_count * entries / 5);
  EXPECT_GT(refused, thread_count * entries / 5);
  ASSERT_NE(expected[0].list_calls[0], "ok");
  ASSERT_EQ(expected[0].list_calls[1], "ok");

  Bytes shared(thread_count * part_size);
  std::vector<Outcome> last(thread_count);
  std::vector<int> mismatches(thread_count, 0);
  std::latch start(thread_count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (unsigned t = 0; t < thread_count; ++t)
      threads.emplace_back([&, t] {
        const std::span<std::uint8_t> part = std::span(shared).subspan(t * part_size, part_size);
        start.arrive_and_wait();
        for (int round = 0; round < rounds; ++round) {
          last[t] = work(t, part, shared_lists);
          if (last[t] != expected[t])
            ++mismatches[t];
        }
      });
  }

  for (unsigned t = 0; t < thread_count; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(mismatches[t], 0);
    EXPECT_EQ(last[t].own_calls, expected[t].own_calls);
    EXPECT_EQ(last[t].own_image, expected[t].own_image);
    EXPECT_EQ(last[t].part_calls, expected[t].part_calls);
    EXPECT_EQ(last[t].part, expected[t].part);
    EXPECT_EQ(last[t].reads, expected[t].reads);
    EXPECT_EQ(last[t].list_calls, expected[t].list_calls);
    EXPECT_EQ(last[t].list_images, expected[t].list_images);
  }
  // After the last round every part holds what its thread left there.
  EXPECT_EQ(shared, alone);
}

} // namespace
