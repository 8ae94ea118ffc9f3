// SPDX-License-Identifier: MIT
#include "relocation_list.hpp"

#include "file_io.hpp"
#include "numbers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <simdjson.h>
#include <string>
#include <utility>

namespace skarn_elf_cli {

using skarn_elf::ElfError;
using skarn_elf::Relocation;
namespace ondemand = simdjson::ondemand;

// Callers pad with list_padding so that the parser reads the text where it lies.
static_assert(list_padding >= simdjson::SIMDJSON_PADDING,
              "list_padding must cover the padding simdjson reads past the text");

namespace {

struct Position {
  std::size_t line;
  std::size_t column;
};

// Columns count bytes, as compilers' do.
Position position_of(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t line_start = before.rfind('\n');
  const auto newlines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
  return {newlines + 1, line_start == std::string_view::npos ? at + 1 : at - line_start};
}

// The first byte that does not continue a well-formed UTF-8 sequence, as the
// JSON reader refuses them without saying where.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in,
    // which rules out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= text.size())
        return i + k;
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf))
        return i + k;
    }
    i += length;
  }
  return std::nullopt;
}

// The first control character inside a string, which JSON wants escaped.
std::optional<std::size_t> first_unescaped_control(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
    } else if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = false;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      return i;
    }
  }
  return std::nullopt;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the text goes on once the array or object it starts with has closed;
// nothing when that never closes or only white space follows.
std::optional<std::size_t> trailing_content_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i]))
    ++i;
  if (i == text.size() || (text[i] != '[' && text[i] != '{'))
    return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      ++i;
      break;
    }
  }
  if (depth != 0)
    return std::nullopt;
  while (i < text.size() && is_json_space(text[i]))
    ++i;
  if (i == text.size())
    return std::nullopt;
  return i;
}

// Reads that follow each other share the list text and the parser's view of it.
class ListReader {
public:
  ListReader(std::string_view text, std::size_t readable) : text_(text) {
    if (readable >= text.size() + simdjson::SIMDJSON_PADDING) {
      view_ = simdjson::padded_string_view(text.data(), text.size(), readable);
    } else {
      copy_ = simdjson::padded_string(text.data(), text.size());
      view_ = simdjson::padded_string_view(copy_);
    }
  }

  std::expected<std::vector<Relocation>, ListError> read();

private:
  std::optional<std::size_t> stage_one_error_at(simdjson::error_code code) const;
  ListError json_error(simdjson::error_code code, std::optional<std::size_t> at);
  ListError entry_error(std::size_t index, std::string message, const char* at);
  std::size_t offset_of(const char* at) const;
  std::size_t location_or_end();
  std::expected<Relocation, ListError> read_entry(std::size_t index, ondemand::value element);
  std::expected<std::uint64_t, ListError> read_number(std::size_t index, std::string_view key,
                                                      ondemand::value value);
  std::expected<std::uint64_t, ListError> read_other_value(std::size_t index, std::string_view key,
                                                           ondemand::value value);

  std::string_view text_;
  simdjson::padded_string copy_;
  simdjson::padded_string_view view_;
  ondemand::parser parser_;
  ondemand::document document_;
};

std::size_t ListReader::offset_of(const char* at) const {
  return static_cast<std::size_t>(at - view_.data());
}

// Where the reader stopped; past the last byte once it ran out of text.
std::size_t ListReader::location_or_end() {
  const char* at = nullptr;
  if (document_.current_location().get(at) != simdjson::SUCCESS)
    return text_.size();
  return offset_of(at);
}

// Where the checks that run over the whole text before any value is read
// failed; they tell what went wrong but not where.
std::optional<std::size_t> ListReader::stage_one_error_at(simdjson::error_code code) const {
  switch (code) {
  case simdjson::UTF8_ERROR: return first_invalid_utf8(text_);
  case simdjson::UNESCAPED_CHARS: return first_unescaped_control(text_);
  // Nothing but white space: the reader stops at the end.
  case simdjson::EMPTY: return text_.size();
  default: return std::nullopt;
  }
}

ListError ListReader::json_error(simdjson::error_code code, std::optional<std::size_t> at) {
  // Once the list has closed, whatever the reader trips over after it is stray
  // text. Scanned for only here, as a well-formed list never needs it.
  if (const auto trailing = trailing_content_at(text_);
      trailing && (!at || *at >= *trailing || code == simdjson::INCOMPLETE_ARRAY_OR_OBJECT)) {
    code = simdjson::TRAILING_CONTENT;
    at = trailing;
  }
  ElfError::Json::Record record{std::string(simdjson::error_message(code)), 0, 0};
  if (code == simdjson::INCOMPLETE_ARRAY_OR_OBJECT || code == simdjson::UNCLOSED_STRING) {
    record.code = ElfError::Json::Kind::eof;
    at = text_.size();
  }
  if (at) {
    const auto [line, column] = position_of(text_, *at);
    record.line = line;
    record.column = column;
  }
  const std::size_t line = record.line;
  const std::size_t column = record.column;
  return {ElfError::Json{std::make_shared<const ElfError::Json::Record>(std::move(record))}, line,
          column};
}

ListError ListReader::entry_error(std::size_t index, std::string message, const char* at) {
  const auto [line, column] = position_of(text_, offset_of(at));
  return {ElfError::Tool{"entry " + std::to_string(index) + ": " + std::move(message)}, line,
          column};
}

const char* kind_name(ondemand::json_type type) {
  switch (type) {
  case ondemand::json_type::array: return "an array";
  case ondemand::json_type::object: return "an object";
  case ondemand::json_type::number: return "a number";
  case ondemand::json_type::string: return "a string";
  case ondemand::json_type::boolean: return "a boolean";
  case ondemand::json_type::null: return "null";
  }
  return "a value";
}

// Most numbers are plain integers; a value of any other kind is left unread
// for the reader of everything else, kept out of the loop over entries.
inline std::expected<std::uint64_t, ListError>
ListReader::read_number(std::size_t index, std::string_view key, ondemand::value value) {
  if (std::uint64_t number = 0; value.get_uint64().get(number) == simdjson::SUCCESS) [[likely]]
    return number;
  return read_other_value(index, key, value);
}

[[gnu::noinline]] std::expected<std::uint64_t, ListError>
ListReader::read_other_value(std::size_t index, std::string_view key, ondemand::value value) {
  // Taken before anything else: reading a string or a literal moves the reader past it.
  const char* at = nullptr;
  if (const auto code = value.current_location().get(at); code != simdjson::SUCCESS)
    return std::unexpected(json_error(code, location_or_end()));
  const auto ill_typed = [&](std::string_view why) {
    std::string message = "\"";
    message.append(key).append("\" ").append(why);
    return std::unexpected(entry_error(index, std::move(message), at));
  };
  const auto malformed = [&](simdjson::error_code code) {
    return std::unexpected(json_error(code, offset_of(at)));
  };
  ondemand::json_type type{};
  if (const auto code = value.type().get(type); code != simdjson::SUCCESS)
    return malformed(code);
  if (type == ondemand::json_type::number) {
    std::uint64_t number = 0;
    const auto code = value.get_uint64().get(number);
    if (code == simdjson::SUCCESS)
      return number;
    // Negative numbers, fractions and integers beyond 64 bits are well-formed but ill-typed.
    if (code == simdjson::INCORRECT_TYPE || code == simdjson::NUMBER_OUT_OF_RANGE)
      return ill_typed("is not an unsigned 64-bit integer");
    return malformed(code);
  }
  if (type == ondemand::json_type::string) {
    std::string_view digits;
    if (const auto code = value.get_string().get(digits); code != simdjson::SUCCESS)
      return malformed(code);
    if (const auto number = parse_number(digits))
      return *number;
    return ill_typed("is not an unsigned 64-bit number in decimal or 0x hex");
  }
  // A misspelt literal looks like the kind it starts as; that one is malformed JSON.
  if (type == ondemand::json_type::boolean) {
    bool ignored = false;
    if (value.get_bool().get(ignored) != simdjson::SUCCESS)
      return malformed(*at == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR);
  }
  if (type == ondemand::json_type::null) {
    bool null = false;
    if (const auto code = value.is_null().get(null); code != simdjson::SUCCESS)
      return malformed(code);
    if (!null)
      return malformed(simdjson::N_ATOM_ERROR);
  }
  return ill_typed("must be an integer or a string, not " + std::string(kind_name(type)));
}

constexpr std::array<std::string_view, 3> entry_keys = {"offset", "type", "value"};

// Whether the raw key is `name` and its closing quote; the padding after the
// text keeps the fixed-length compare inside readable memory.
template <std::size_t N> bool spells(const char* raw, const char (&name)[N]) {
  return std::memcmp(raw, name, N - 1) == 0 && raw[N - 1] == '"';
}

// The name a key spells without escapes, told apart by its first letter.
const std::string_view* plain_key(ondemand::raw_json_string raw) {
  const char* text = raw.raw();
  bool plain = false;
  switch (text[0]) {
  case 'o': plain = spells(text, "offset"); break;
  case 't': plain = spells(text, "type"); break;
  case 'v': plain = spells(text, "value"); break;
  default: break;
  }
  if (!plain)
    return entry_keys.end();
  return std::ranges::find(entry_keys, text[0],
                           [](std::string_view candidate) { return candidate.front(); });
}

std::expected<Relocation, ListError> ListReader::read_entry(std::size_t index,
                                                            ondemand::value element) {
  const char* start = nullptr;
  if (const auto code = element.current_location().get(start); code != simdjson::SUCCESS)
    return std::unexpected(json_error(code, location_or_end()));
  ondemand::object object;
  if (const auto code = element.get_object().get(object); code != simdjson::SUCCESS) {
    if (code != simdjson::INCORRECT_TYPE)
      return std::unexpected(json_error(code, location_or_end()));
    return std::unexpected(entry_error(index, "is not an object", start));
  }
  std::array<std::optional<std::uint64_t>, entry_keys.size()> numbers{};
  for (auto result : object) {
    ondemand::field field;
    if (const auto code = std::move(result).get(field); code != simdjson::SUCCESS)
      return std::unexpected(json_error(code, location_or_end()));
    // The key compared where it stands in the text; only one that matches no
    // name (an escape, or a stranger) is unescaped, into the parser's buffer.
    const ondemand::raw_json_string raw = field.key();
    std::string_view key;
    if (const auto* plain = plain_key(raw); plain != entry_keys.end())
      key = *plain;
    else if (const auto code = field.unescaped_key().get(key); code != simdjson::SUCCESS)
      return std::unexpected(json_error(code, location_or_end()));
    const auto* slot = std::ranges::find(entry_keys, key);
    if (slot == entry_keys.end())
      return std::unexpected(entry_error(index, "unknown key \"" + std::string(key) + "\"", start));
    auto& number = numbers[static_cast<std::size_t>(slot - entry_keys.begin())];
    if (number)
      return std::unexpected(
          entry_error(index, "repeated key \"" + std::string(key) + "\"", start));
    auto read = read_number(index, key, field.value());
    if (!read)
      return std::unexpected(std::move(read.error()));
    number = *read;
  }
  std::array<std::uint64_t, entry_keys.size()> given{};
  for (std::size_t k = 0; k < entry_keys.size(); ++k) {
    if (!numbers[k])
      return std::unexpected(
          entry_error(index, "missing key \"" + std::string(entry_keys[k]) + "\"", start));
    given[k] = numbers[k].value_or(0);
  }
  const auto [offset, type, value] = given;
  if (type > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(entry_error(index, "\"type\" is above 0xffffffff", start));
  return Relocation{static_cast<std::size_t>(offset), static_cast<std::uint32_t>(type), value};
}

std::expected<std::vector<Relocation>, ListError> ListReader::read() {
  if (const auto code = parser_.iterate(view_).get(document_); code != simdjson::SUCCESS)
    return std::unexpected(json_error(code, stage_one_error_at(code)));
  ondemand::array array;
  if (const auto code = document_.get_array().get(array); code != simdjson::SUCCESS) {
    if (code != simdjson::INCORRECT_TYPE)
      return std::unexpected(json_error(code, location_or_end()));
    return std::unexpected(
        ListError{ElfError::Tool{"a relocation list is a JSON array of entries"}, 1, 1});
  }
  std::vector<Relocation> relocations;
  // Entries take about 40 bytes of text each; one growth step too many costs little.
  relocations.reserve(text_.size() / 40);
  // A million entries take 24 MiB, which small pages bring in one fault at a time.
  advise_huge_pages(relocations.data(), relocations.capacity() * sizeof(Relocation));
  for (auto element : array) {
    ondemand::value value;
    if (const auto code = element.get(value); code != simdjson::SUCCESS)
      return std::unexpected(json_error(code, location_or_end()));
    auto entry = read_entry(relocations.size(), value);
    if (!entry)
      return std::unexpected(std::move(entry.error()));
    relocations.push_back(*entry);
  }
  // Anything but the end of the text after the array is stray.
  const char* after = nullptr;
  if (document_.current_location().get(after) == simdjson::SUCCESS)
    return std::unexpected(json_error(simdjson::TRAILING_CONTENT, offset_of(after)));
  return relocations;
}

// A byte order mark says the text is UTF-8, which JSON text is anyway.
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

} // namespace

std::expected<std::vector<Relocation>, ListError> read_relocation_list(std::string_view text) {
  return read_relocation_list(text, text.size());
}

std::expected<std::vector<Relocation>, ListError> read_relocation_list(std::string_view text,
                                                                       std::size_t readable) {
  // Lines and columns then count from the first byte after the mark, as editors show them.
  if (text.starts_with(byte_order_mark)) {
    text.remove_prefix(byte_order_mark.size());
    readable -= byte_order_mark.size();
  }
  ListReader reader(text, readable);
  return reader.read();
}

} // namespace skarn_elf_cli
