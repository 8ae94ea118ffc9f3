// SPDX-License-Identifier: MIT
// The names hashed a block of symbols at a time and handed to shards by
// their hash's top bits; each shard finds, in symbol order, the first symbol
// of each of its names. Then the first ones get their offsets a block at a
// time after a sum of the blocks' sizes, and the others take their first's.
#include "symbol_names.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>

namespace skarn_elf_link {

namespace {

// One shard's names: open addressing over the index of each name's first
// symbol, at most half full.
class Shard {
public:
  Shard(std::span<const OutputSymbol> symbols, std::span<const std::size_t> hashes)
      : symbols_(symbols), hashes_(hashes) {}

  // The first symbol before or at `index` with its name.
  std::size_t first(std::size_t index) {
    if (2 * (used_ + 1) > slots_.size())
      grow();
    const std::size_t hash = hashes_[index];
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::size_t held = slots_[at];
      if (held == empty) {
        slots_[at] = index;
        ++used_;
        return index;
      }
      if (hashes_[held] == hash && symbols_[held].name == symbols_[index].name)
        return held;
    }
  }

private:
  static constexpr std::size_t empty = std::numeric_limits<std::size_t>::max();

  void grow() {
    std::vector<std::size_t> slots(std::max<std::size_t>(64, 2 * slots_.size()), empty);
    const std::size_t mask = slots.size() - 1;
    for (const std::size_t held : slots_) {
      if (held == empty)
        continue;
      std::size_t at = hashes_[held] & mask;
      while (slots[at] != empty)
        at = (at + 1) & mask;
      slots[at] = held;
    }
    slots_ = std::move(slots);
  }

  std::span<const OutputSymbol> symbols_;
  std::span<const std::size_t> hashes_;
  std::vector<std::size_t> slots_;
  std::size_t used_ = 0;
};

} // namespace

SymbolNames symbol_names(std::span<const OutputSymbol> symbols, unsigned threads) {
  const std::size_t count = symbols.size();
  const std::size_t workers = worker_count(threads);
  const Blocks split(count, threads);
  const std::size_t blocks = split.count();
  // A few shards a thread, so that one heavy shard does not hold the rest up.
  const int shard_bits = workers == 1 ? 0 : static_cast<int>(std::bit_width(4 * workers - 1));
  const std::size_t shards = std::size_t{1} << shard_bits;
  const auto shard_of = [shard_bits](std::size_t hash) {
    return shard_bits == 0 ? 0 : hash >> (std::numeric_limits<std::size_t>::digits - shard_bits);
  };

  // Left unwritten here, so that the threads that fill them fault their pages in.
  const auto hashes = std::make_unique_for_overwrite<std::size_t[]>(count);
  const auto first = std::make_unique_for_overwrite<std::size_t[]>(count);
  // Per block and shard, the block's symbols with a name in the shard, in order.
  std::vector<std::vector<std::vector<std::size_t>>> members(blocks);
  parallel_for(blocks, threads, [&](std::size_t b) {
    members[b].resize(shards);
    const auto [begin, end] = split.at(b);
    for (std::size_t i = begin; i < end; ++i) {
      first[i] = i;
      const std::string_view name = symbols[i].name;
      if (name.empty())
        continue;
      hashes[i] = std::hash<std::string_view>{}(name);
      members[b][shard_of(hashes[i])].push_back(i);
    }
  });
  parallel_for(shards, threads, [&](std::size_t s) {
    Shard shard(symbols, {hashes.get(), count});
    for (const auto& in_block : members)
      for (const std::size_t i : in_block[s])
        first[i] = shard.first(i);
  });
  members.clear();
  members.shrink_to_fit();

  // Where each block's new names start: one after the empty name, then the sum of those before.
  std::vector<std::uint64_t> starts(blocks + 1, 0);
  parallel_for(blocks, threads, [&](std::size_t b) {
    const auto [begin, end] = split.at(b);
    std::uint64_t bytes = 0;
    for (std::size_t i = begin; i < end; ++i)
      if (first[i] == i && !symbols[i].name.empty())
        bytes += symbols[i].name.size() + 1;
    starts[b + 1] = bytes;
  });
  starts[0] = 1;
  for (std::size_t b = 0; b < blocks; ++b)
    starts[b + 1] += starts[b];

  SymbolNames names;
  names.bytes.resize(static_cast<std::size_t>(starts[blocks]));
  names.offsets.resize(count);
  parallel_for(blocks, threads, [&](std::size_t b) {
    const auto [begin, end] = split.at(b);
    std::uint64_t at = starts[b];
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view name = symbols[i].name;
      if (first[i] != i || name.empty())
        continue;
      names.offsets[i] = at;
      std::memcpy(names.bytes.data() + at, name.data(), name.size());
      at += name.size() + 1;
    }
  });
  // Every first one has its offset now.
  parallel_for(blocks, threads, [&](std::size_t b) {
    const auto [begin, end] = split.at(b);
    for (std::size_t i = begin; i < end; ++i)
      if (first[i] != i)
        names.offsets[i] = names.offsets[first[i]];
  });
  return names;
}

} // namespace skarn_elf_link
