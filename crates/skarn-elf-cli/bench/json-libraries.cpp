// SPDX-License-Identifier: MIT
// Time to turn a relocation list into entries with each JSON library Debian
// offers. Not part of the build; run by hand:
//   g++ -std=c++23 -O2 -DNDEBUG json-libraries.cpp -lsimdjson -o json-libraries
//   ./json-libraries list.json
// Numbers may be integers or strings; strings are counted, not parsed, so the
// libraries are compared on the reading alone.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::uint64_t offset = 0;
  std::uint64_t type = 0;
  std::uint64_t value = 0;
};

std::uint64_t number(const nlohmann::json& j) {
  return j.is_number_unsigned() ? j.get<std::uint64_t>() : j.get_ref<const std::string&>().size();
}

std::vector<Entry> with_nlohmann(const std::string& text) {
  const auto doc = nlohmann::json::parse(text);
  std::vector<Entry> out;
  out.reserve(doc.size());
  for (const auto& e : doc)
    out.push_back({number(e.at("offset")), number(e.at("type")), number(e.at("value"))});
  return out;
}

std::uint64_t number(simdjson::ondemand::value v) {
  std::uint64_t n = 0;
  if (v.get_uint64().get(n) == simdjson::SUCCESS)
    return n;
  return std::string_view(v.get_string()).size();
}

std::vector<Entry> with_simdjson(const simdjson::padded_string& text) {
  simdjson::ondemand::parser parser;
  auto doc = parser.iterate(text);
  std::vector<Entry> out;
  for (auto element : doc.get_array()) {
    Entry e;
    for (auto field : element.get_object()) {
      const std::string_view key = field.unescaped_key();
      const std::uint64_t n = number(field.value());
      if (key == "offset")
        e.offset = n;
      else if (key == "type")
        e.type = n;
      else
        e.value = n;
    }
    out.push_back(e);
  }
  return out;
}

template <class F> void measure(const char* name, F&& parse) {
  double best = 1e9;
  std::size_t count = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    count = parse().size();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::printf("%-10s %zu entries, best of 5: %.3f s\n", name, count, best);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const simdjson::padded_string padded(text);
  measure("nlohmann", [&] { return with_nlohmann(text); });
  measure("simdjson", [&] { return with_simdjson(padded); });
}
