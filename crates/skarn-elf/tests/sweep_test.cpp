// SPDX-License-Identifier: MIT
// Every value in a window around each edge of each type's range, at every
// offset near the image's ends and near SIZE_MAX, on images of 0 to 16 bytes
// that sit flush against inaccessible pages: one byte read or written outside
// the image faults, sanitizer or not. Each apply is followed by a read of the
// same field and the fit query for the same value; every call is judged by the
// reference model and by the allocation counter.
#include "judge.hpp"
#include "skarn_elf/skarn_elf.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One read-write page between two PROT_NONE pages.
class GuardedPage {
public:
  GuardedPage() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(p);
    if (mprotect(base_, page_, PROT_NONE) != 0 ||
        mprotect(base_ + 2 * page_, page_, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  ~GuardedPage() { munmap(base_, 3 * page_); }

  // An image of `n` bytes whose last byte is followed by the upper guard.
  std::span<std::uint8_t> against_end(std::size_t n) const { return {base_ + 2 * page_ - n, n}; }
  // An image of `n` bytes whose first byte follows the lower guard.
  std::span<std::uint8_t> against_start(std::size_t n) const { return {base_ + page_, n}; }

private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

struct Range {
  std::uint32_t code;
  unsigned shift;         // accepted values are multiples of 2^shift
  std::uint64_t quotient; // largest accepted value divided by 2^shift
  bool relative;          // measured from the image base
};

constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();

// Refused codes and code 0 have no range; their windows sit at 0 and 2^64.
const Range ranges[] = {
    {0, 0, 0, false},          {1, 0, 0xff, false},       {2, 0, 0xffff, false},
    {3, 0, 0xfffff, false},    {4, 0, 0xffffffff, false}, {5, 0, all, false},
    {6, 2, 0xffff, true},      {7, 2, 0x3ffff, false},    {8, 2, 0x7ffff, false},
    {9, 2, 0xffff, true},      {10, 0, 0, false},         {13, 0, 0, false},
    {14, 3, 0xffff, false},    {15, 4, 0xffff, false},    {16, 5, 0xffff, false},
    {17, 0, 0x1fffff, false},  {18, 0, 0, false},         {0x80000000, 0, 0, false},
    {0xffffffff, 0, 0, false},
};

std::vector<std::uint64_t> edge_values(const Range& r, std::uint32_t base) {
  const std::uint64_t unit = std::uint64_t{1} << r.shift;
  const std::uint64_t b = r.relative ? base : 0;
  // Wide enough to hit every alignment residue on both sides of each edge.
  const std::uint64_t radius = unit + 2;
  std::vector<std::uint64_t> centers = {0, all, b};
  if (r.quotient != all) {
    centers.push_back(b + r.quotient * unit);
    centers.push_back(b + (r.quotient + 1) * unit);
  }
  std::vector<std::uint64_t> values;
  for (const std::uint64_t c : centers)
    for (std::uint64_t d = 0; d <= 2 * radius; ++d)
      values.push_back(c - radius + d); // wraps around 0 and 2^64 on purpose
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<std::size_t> edge_offsets(std::size_t length) {
  std::vector<std::size_t> offsets;
  for (std::size_t o = 0; o <= length + 1; ++o)
    offsets.push_back(o);
  for (std::size_t d = 0; d <= 8; ++d)
    offsets.push_back(std::numeric_limits<std::size_t>::max() - d);
  return offsets;
}

TEST(Sweep, EveryEdgeAgainstGuardPages) {
  const GuardedPage guarded;
  std::mt19937_64 rng(2026);
  std::array<std::uint8_t, 16> pattern{};
  long cases = 0;
  long broken = 0;
  const auto report = [&](const std::string& what) {
    if (++broken <= 5)
      ADD_FAILURE() << what;
  };

  for (const Range& r : ranges) {
    const std::vector<std::uint32_t> bases =
        r.relative ? std::vector<std::uint32_t>{0, 1, 2, 3, 0x4c000, 0xffffffff}
                   : std::vector<std::uint32_t>{0x4c003};
    for (const std::uint32_t base : bases) {
      const auto values = edge_values(r, base);
      for (std::size_t length = 0; length <= 16; ++length) {
        for (auto& b : pattern)
          b = static_cast<std::uint8_t>(rng());
        const std::span<const std::uint8_t> before(pattern.data(), length);
        for (const bool at_end : {true, false}) {
          const auto image = at_end ? guarded.against_end(length) : guarded.against_start(length);
          for (const std::size_t offset : edge_offsets(length)) {
            for (const std::uint64_t value : values) {
              std::copy(before.begin(), before.end(), image.begin());
              ++cases;
              if (auto why = judge::apply(before, image, offset, r.code, value, base))
                report(*why);
              else if (auto why = judge::read(image, offset, r.code, value, base))
                report(*why);
            }
          }
        }
      }
    }
  }
  RecordProperty("cases", static_cast<int>(cases));
  std::printf("%ld sweep cases\n", cases);
  EXPECT_EQ(broken, 0) << "of " << cases << " cases";
}

// Lists at the same edges, judged against their entries applied one by one.
TEST(Sweep, ListsAgainstGuardPages) {
  const GuardedPage guarded;
  long broken = 0;
  for (std::size_t length = 0; length <= 16; ++length) {
    const auto image = guarded.against_end(length);
    std::fill(image.begin(), image.end(), std::uint8_t{0xa5});
    const std::vector<std::uint8_t> before(image.begin(), image.end());
    for (const Range& r : ranges) {
      for (const std::size_t offset : edge_offsets(length)) {
        const skarn_elf::Relocation list[] = {{0, 1, 0x5a},
                                              {offset, r.code, r.quotient << r.shift},
                                              {offset > 0 ? offset - 1 : 0, r.code, 0}};
        if (auto why = judge::apply_list(before, image, list, 0)) {
          if (++broken <= 5)
            ADD_FAILURE() << "offset " << offset << " code " << r.code << ": " << *why;
        }
        std::copy(before.begin(), before.end(), image.begin());
      }
    }
  }
  EXPECT_EQ(broken, 0);
}

} // namespace
