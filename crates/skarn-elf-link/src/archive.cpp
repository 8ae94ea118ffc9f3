// SPDX-License-Identifier: MIT
#include "archive.hpp"

#include "diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <libelf.h>
#include <memory>
#include <optional>

namespace skarn_elf_link {

namespace {

constexpr std::string_view arch_magic = "!<arch>\n";
constexpr std::string_view thin_magic = "!<thin>\n";

// The fixed layout of a member header: name, date, uid, gid, mode, size, "`\n".
constexpr std::size_t header_size = 60;
constexpr std::size_t name_at = 0;
constexpr std::size_t name_width = 16;
constexpr std::size_t size_at = 48;
constexpr std::size_t size_width = 10;
constexpr std::size_t end_marker_at = 58;

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

bool libelf_ready() noexcept {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// libelf's last error, for the few failures the checks here cannot foresee.
std::string libelf_reason() {
  const int error = elf_errno();
  const char* message = error != 0 ? elf_errmsg(error) : nullptr;
  return message != nullptr ? message : "unknown libelf error";
}

// `width` bytes of the archive as text; the caller has checked that they lie in it.
std::string text_at(std::span<const std::uint8_t> file, std::size_t at, std::size_t width) {
  std::string text(width, '\0');
  std::memcpy(text.data(), file.data() + at, width);
  return text;
}

bool begins_with(std::span<const std::uint8_t> file, std::string_view magic) noexcept {
  return file.size() >= magic.size() && std::memcmp(file.data(), magic.data(), magic.size()) == 0;
}

std::string_view without_trailing_spaces(std::string_view text) {
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// ar writes its numbers as decimal digits padded with spaces; libelf would
// take "3x" as 3 and silently shorten a size that runs past the end.
std::optional<std::uint64_t> decimal_field(std::string_view text) {
  const std::string_view digits = without_trailing_spaces(text);
  if (digits.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::uint64_t big_endian_at(std::span<const std::uint8_t> bytes, std::size_t at,
                            std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | bytes[at + i];
  return value;
}

// Names and fields as messages show them: a byte that is no printable ASCII as \xNN.
std::string printable(std::string_view text) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown.push_back(c);
    } else {
      shown += "\\x";
      shown.push_back(digits[byte >> 4]);
      shown.push_back(digits[byte & 0xf]);
    }
  }
  return shown;
}

using skarn_elf_cli::hex;

enum class Special : std::uint8_t { none, symbol_index, symbol_index64, long_names };

// The special members are named exactly so, padded with spaces, as libelf matches them.
Special special_of(std::string_view raw_name) {
  if (raw_name == "/               ")
    return Special::symbol_index;
  if (raw_name == "/SYM64/         ")
    return Special::symbol_index64;
  if (raw_name == "//              ")
    return Special::long_names;
  return Special::none;
}

// A `/N` name: the offset N of the name in the `//` table.
std::optional<std::uint64_t> long_name_offset(std::string_view raw_name) {
  if (raw_name.size() < 2 || raw_name[0] != '/' || raw_name[1] < '0' || raw_name[1] > '9')
    return std::nullopt;
  return decimal_field(raw_name.substr(1));
}

class ArchiveReader {
public:
  ArchiveReader(std::span<const std::uint8_t> file, Elf* archive)
      : file_(file), archive_(archive) {}

  std::expected<Archive, std::string> read() {
    std::size_t offset = arch_magic.size();
    // An odd last member may lack its padding byte: `offset` then lies one past the end.
    while (offset < file_.size()) {
      auto next = read_member(offset);
      if (!next)
        return std::unexpected(std::move(next.error()));
      offset = *next;
    }
    if (index_)
      if (auto read = read_index(*index_); !read)
        return std::unexpected(std::move(read.error()));
    return std::move(archive_contents_);
  }

private:
  // Reads the member whose header starts at `offset`; gives where the next one starts.
  std::expected<std::size_t, std::string> read_member(std::size_t offset) {
    const std::size_t number = archive_contents_.members.size() + 1;
    if (file_.size() - offset < header_size)
      return std::unexpected(member_label(number, "") +
                             ": its header is cut short by the end of the archive");
    const std::string raw_name = text_at(file_, offset + name_at, name_width);
    const Special special = special_of(raw_name);
    std::string label = label_of(number, special, raw_name);
    if (text_at(file_, offset + end_marker_at, 2) != "`\n")
      return std::unexpected(label + R"(: its header does not end in "`\n")");
    const std::string size_text = text_at(file_, offset + size_at, size_width);
    const auto size = decimal_field(size_text);
    if (!size)
      return std::unexpected(label + ": its size \"" +
                             printable(without_trailing_spaces(size_text)) +
                             "\" is not a decimal number");
    if (special == Special::none)
      if (auto checked = check_name(raw_name); !checked)
        return std::unexpected(label + ": " + checked.error());

    // libelf reads the header at the same place: the checks above keep it
    // from shortening the size or resolving a name differently. ELF_C_READ
    // would read the member from a file descriptor, which elf_memory has not.
    const ElfHandle member(elf_begin(-1, ELF_C_READ_MMAP, archive_));
    const Elf_Arhdr* header = member ? elf_getarhdr(member.get()) : nullptr;
    if (header == nullptr)
      return std::unexpected(label + ": libelf cannot open it (" + libelf_reason() + ")");
    const std::size_t start = offset + header_size;
    if (elf_getbase(member.get()) != static_cast<off_t>(start))
      return std::unexpected(label + ": libelf places its contents elsewhere than its header");
    const std::string name = header->ar_name != nullptr ? header->ar_name : "";
    if (special == Special::none && !name.empty())
      label = member_label(number, name);
    if (*size > file_.size() - start)
      return std::unexpected(label + ": its size runs past the end of the archive");
    const auto bytes = file_.subspan(start, static_cast<std::size_t>(*size));

    if (special == Special::none) {
      if (name.empty())
        return std::unexpected(label + (long_name_offset(raw_name)
                                            ? ": its long name is empty or not ended by '/'"
                                            : ": its name is empty"));
      member_headers_.push_back(offset);
      archive_contents_.members.push_back({name, bytes});
    } else if (special == Special::long_names) {
      if (!long_names_)
        long_names_ = bytes;
    } else if (offset == arch_magic.size()) {
      // Only a first member is the index; libelf looks for it there alone.
      index_ = bytes;
      index_width_ = special == Special::symbol_index64 ? 8 : 4;
    }
    static_cast<void>(elf_next(member.get()));
    return start + bytes.size() + (bytes.size() & 1);
  }

  // Names libelf would refuse, or resolve into nothing, are caught here with their reason.
  std::expected<void, std::string> check_name(std::string_view raw_name) const {
    if (raw_name.starts_with("#1/"))
      return std::unexpected("BSD-style long names are not supported");
    if (raw_name[0] != '/')
      return {};
    const auto at = long_name_offset(raw_name);
    if (!at)
      return std::unexpected("its name begins with '/' but is no long name reference (/N)");
    if (!long_names_)
      return std::unexpected("its long name is in a `//` table that does not come before it");
    if (*at >= long_names_->size())
      return std::unexpected("its long name at offset " + std::to_string(*at) +
                             " lies past the end of the `//` table");
    return {};
  }

  // What messages call a member before libelf has named it: a `/N` name is
  // looked up as libelf does, up to the '/' that ends it.
  std::string label_of(std::size_t number, Special special, std::string_view raw_name) const {
    if (special == Special::symbol_index || special == Special::symbol_index64)
      return "the symbol index";
    if (special == Special::long_names)
      return "the long name table (//)";
    std::string_view shown = without_trailing_spaces(raw_name);
    if (const auto at = long_name_offset(raw_name);
        at && long_names_ && *at < long_names_->size()) {
      const auto rest = long_names_->subspan(static_cast<std::size_t>(*at));
      const auto end = std::ranges::find(rest, std::uint8_t{'/'});
      if (end != rest.begin() && end != rest.end())
        return member_label(number, std::string(rest.begin(), end));
    } else if (!shown.starts_with('/') && shown.ends_with('/')) {
      shown.remove_suffix(1);
    }
    return member_label(number, std::string(shown));
  }

  static std::string member_label(std::size_t number, const std::string& name) {
    const std::string numbered = "member " + std::to_string(number);
    return name.empty() ? numbered : numbered + " (" + printable(name) + ")";
  }

  // The index is checked whole before libelf reads it: libelf trusts the
  // count and looks for each name's NUL without bound.
  std::expected<void, std::string> read_index(std::span<const std::uint8_t> index) {
    archive_contents_.has_index = true;
    if (index.size() < index_width_)
      return std::unexpected(std::string("the symbol index is too short to hold its count"));
    const std::uint64_t count = big_endian_at(index, 0, index_width_);
    const std::size_t room = (index.size() - index_width_) / index_width_;
    if (count > room)
      return std::unexpected("the symbol index counts " + std::to_string(count) +
                             " symbols but has room for " + std::to_string(room) + " offsets");
    const auto names = index.subspan(index_width_ + static_cast<std::size_t>(count) * index_width_);
    if (static_cast<std::uint64_t>(std::ranges::count(names, std::uint8_t{0})) < count)
      return std::unexpected("the symbol index holds fewer names than its " +
                             std::to_string(count) + " symbols");
    if (count == 0)
      return {};

    std::size_t entries = 0;
    const Elf_Arsym* symbols = elf_getarsym(archive_, &entries);
    if (symbols == nullptr || entries != count + 1)
      return std::unexpected("the symbol index: libelf cannot read it (" + libelf_reason() + ")");
    archive_contents_.index.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      const Elf_Arsym& symbol = symbols[i];
      const auto at = static_cast<std::uint64_t>(symbol.as_off);
      const auto found = std::ranges::lower_bound(member_headers_, at);
      if (found == member_headers_.end() || *found != at)
        return std::unexpected("the symbol index names an offset " + hex(at) +
                               " where no member starts (symbol " + printable(symbol.as_name) +
                               ")");
      archive_contents_.index.push_back(
          {symbol.as_name, static_cast<std::size_t>(found - member_headers_.begin())});
    }
    return {};
  }

  std::span<const std::uint8_t> file_;
  Elf* archive_;
  Archive archive_contents_;
  std::vector<std::size_t> member_headers_; // ascending, one per member
  std::optional<std::span<const std::uint8_t>> long_names_;
  std::optional<std::span<const std::uint8_t>> index_;
  std::size_t index_width_ = 4;
};

} // namespace

bool is_archive(std::span<const std::uint8_t> file) noexcept {
  return begins_with(file, arch_magic);
}

std::expected<Archive, std::string> read_archive(std::span<const std::uint8_t> file) {
  if (begins_with(file, thin_magic))
    return std::unexpected(std::string("thin archives are not supported"));
  if (!is_archive(file))
    return std::unexpected(std::string("not an archive (it does not begin with \"!<arch>\")"));
  if (!libelf_ready())
    return std::unexpected("libelf cannot start (" + libelf_reason() + ")");
  // libelf keeps its last error until it is read: one left by an earlier file
  // must not become this file's.
  static_cast<void>(elf_errno());
  // elf_memory reads in place and never writes through the pointer it is given.
  auto* bytes = const_cast<char*>(reinterpret_cast<const char*>(file.data()));
  const ElfHandle archive(elf_memory(bytes, file.size()));
  if (!archive || elf_kind(archive.get()) != ELF_K_AR)
    return std::unexpected("libelf cannot open the archive (" + libelf_reason() + ")");
  return ArchiveReader(file, archive.get()).read();
}

} // namespace skarn_elf_link
