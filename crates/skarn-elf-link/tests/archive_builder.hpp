// SPDX-License-Identifier: MIT
// Writes GNU `ar` archives for the tests and the fuzzers, with the standard
// library only. The layout is binutils' own in its deterministic mode (dates
// and owners 0, mode 644; the index's mode 0), so the members and symbols
// `ar rcs` would put in an archive give the same bytes here:
//
//   "!<arch>\n"
//   "/"       the symbol index, when asked for: a big-endian count, the
//             offset of the defining member's header for each symbol, then
//             the symbols' names, each ended by NUL; a NUL more when that
//             makes an odd size
//   "//"      the long names, when a name has more than 15 characters: each
//             "name/\n", referred to from its member's header as "/N" with N
//             its offset in the table; a '\n' more when that makes an odd size
//   members   "name/" in the header, or "/N"; then the bytes, and a '\n' that
//             is not part of the member when their size is odd
//
// so that every header starts at an even offset.
//
//   const auto file = test_objects::ArchiveBuilder()
//                         .member("a.o", a_bytes, {"main"})
//                         .member("a_rather_long_name.o", b_bytes, {"helper", "table"})
//                         .bytes();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_objects {

enum class SymbolIndex : std::uint8_t {
  none,  // no index, as `ar rcS` writes
  gnu,   // a "/" index with 32-bit count and offsets, as `ar rcs` writes
  gnu64, // a "/SYM64/" index with 64-bit ones (ar writes it only past 4 GiB)
};

class ArchiveBuilder {
public:
  static constexpr std::size_t header_size = 60;
  // Where the fields of a header lie, for tests that break one.
  static constexpr std::size_t name_field = 0;  // 16 bytes
  static constexpr std::size_t size_field = 48; // 10 bytes
  static constexpr std::size_t end_field = 58;  // "`\n"

  explicit ArchiveBuilder(SymbolIndex index = SymbolIndex::gnu) : index_(index) {}

  // A member, in archive order, and the symbols it defines, in the index's order.
  ArchiveBuilder& member(std::string name, std::vector<std::uint8_t> bytes,
                         std::vector<std::string> symbols = {}) {
    members_.push_back({std::move(name), std::move(bytes), std::move(symbols)});
    return *this;
  }

  [[nodiscard]] std::vector<std::uint8_t> bytes() const {
    const Layout layout = lay_out();
    std::vector<std::uint8_t> out(magic.begin(), magic.end());
    if (index_ != SymbolIndex::none) {
      const std::size_t width = index_width();
      std::vector<std::uint8_t> index;
      big_endian(index, symbol_count(), width);
      for (std::size_t i = 0; i < members_.size(); ++i)
        for (std::size_t symbol = 0; symbol < members_[i].symbols.size(); ++symbol)
          big_endian(index, layout.headers[i], width);
      for (const Member& member : members_)
        for (const std::string& symbol : member.symbols) {
          index.insert(index.end(), symbol.begin(), symbol.end());
          index.push_back(0);
        }
      if (index.size() % 2 != 0)
        index.push_back(0);
      header(out, index_ == SymbolIndex::gnu64 ? "/SYM64/" : "/", index.size(), "0");
      out.insert(out.end(), index.begin(), index.end());
    }
    if (!layout.long_names.empty()) {
      header(out, "//", layout.long_names.size(), "");
      out.insert(out.end(), layout.long_names.begin(), layout.long_names.end());
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const Member& member = members_[i];
      header(out, layout.names[i], member.bytes.size(), "644");
      out.insert(out.end(), member.bytes.begin(), member.bytes.end());
      if (member.bytes.size() % 2 != 0)
        out.push_back('\n');
    }
    return out;
  }

  // Where member `i`'s header starts in bytes(); its contents follow it.
  [[nodiscard]] std::size_t header_offset(std::size_t i) const { return lay_out().headers.at(i); }

  // What the header of member `i` names it: "name/", or "/N" for a long name.
  [[nodiscard]] std::string header_name(std::size_t i) const { return lay_out().names.at(i); }

private:
  static constexpr std::string_view magic = "!<arch>\n";

  struct Member {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> symbols;
  };

  struct Layout {
    std::string long_names;
    std::vector<std::string> names;
    std::vector<std::size_t> headers;
  };

  [[nodiscard]] std::size_t index_width() const { return index_ == SymbolIndex::gnu64 ? 8 : 4; }

  [[nodiscard]] std::size_t symbol_count() const {
    std::size_t count = 0;
    for (const Member& member : members_)
      count += member.symbols.size();
    return count;
  }

  [[nodiscard]] Layout lay_out() const {
    Layout layout;
    for (const Member& member : members_) {
      if (member.name.size() > 15) {
        layout.names.push_back("/" + std::to_string(layout.long_names.size()));
        layout.long_names += member.name + "/\n";
      } else {
        layout.names.push_back(member.name + "/");
      }
    }
    if (layout.long_names.size() % 2 != 0)
      layout.long_names.push_back('\n');
    std::size_t at = magic.size();
    if (index_ != SymbolIndex::none) {
      std::size_t size = index_width() * (1 + symbol_count());
      for (const Member& member : members_)
        for (const std::string& symbol : member.symbols)
          size += symbol.size() + 1;
      at += header_size + size + size % 2;
    }
    if (!layout.long_names.empty())
      at += header_size + layout.long_names.size();
    for (const Member& member : members_) {
      layout.headers.push_back(at);
      at += header_size + member.bytes.size() + member.bytes.size() % 2;
    }
    return layout;
  }

  static void big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  // One field, left-aligned and padded with spaces, as ar writes them.
  static void field(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), width - text.size(), ' ');
  }

  // ar leaves the date, owner and mode of the `//` table blank.
  static void header(std::vector<std::uint8_t>& out, std::string_view name, std::size_t size,
                     std::string_view mode) {
    const std::string_view zero = mode.empty() ? "" : "0";
    field(out, name, 16);
    field(out, zero, 12); // date
    field(out, zero, 6);  // uid
    field(out, zero, 6);  // gid
    field(out, mode, 8);
    field(out, std::to_string(size), 10);
    out.push_back('`');
    out.push_back('\n');
  }

  SymbolIndex index_;
  std::vector<Member> members_;
};

} // namespace test_objects
