// SPDX-License-Identifier: MIT
#include "relocation_list.hpp"

#include "numbers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <simdjson.h>
#include <string>
#include <utility>

namespace skarn_elf_cli {

using skarn_elf::ElfError;
using skarn_elf::Relocation;
namespace ondemand = simdjson::ondemand;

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
  ListError json_error(simdjson::error_code code, std::optional<std::size_t> at);
  ListError entry_error(std::size_t index, std::string message, const char* at);
  std::size_t offset_of(const char* at) const;
  std::size_t location_or_end();
  std::expected<Relocation, ListError> read_entry(std::size_t index, ondemand::value element);
  std::expected<std::uint64_t, ListError> read_number(std::size_t index, std::string_view key,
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

ListError ListReader::json_error(simdjson::error_code code, std::optional<std::size_t> at) {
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

std::expected<std::uint64_t, ListError>
ListReader::read_number(std::size_t index, std::string_view key, ondemand::value value) {
  // Taken first: reading a string or a literal moves the reader past it.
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
  for (auto field : object) {
    std::string_view key;
    if (const auto code = field.unescaped_key().get(key); code != simdjson::SUCCESS)
      return std::unexpected(json_error(code, location_or_end()));
    const auto* slot = std::ranges::find(entry_keys, key);
    if (slot == entry_keys.end())
      return std::unexpected(entry_error(index, "unknown key \"" + std::string(key) + "\"", start));
    auto& number = numbers[static_cast<std::size_t>(slot - entry_keys.begin())];
    if (number)
      return std::unexpected(
          entry_error(index, "repeated key \"" + std::string(key) + "\"", start));
    ondemand::value value;
    if (const auto code = field.value().get(value); code != simdjson::SUCCESS)
      return std::unexpected(json_error(code, location_or_end()));
    auto read = read_number(index, key, value);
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
    return std::unexpected(json_error(code, std::nullopt));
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

} // namespace

std::expected<std::vector<Relocation>, ListError> read_relocation_list(std::string_view text) {
  return read_relocation_list(text, text.size());
}

std::expected<std::vector<Relocation>, ListError> read_relocation_list(std::string_view text,
                                                                       std::size_t readable) {
  ListReader reader(text, readable);
  return reader.read();
}

} // namespace skarn_elf_cli
