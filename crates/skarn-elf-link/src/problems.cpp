// SPDX-License-Identifier: MIT
#include "problems.hpp"

namespace skarn_elf_link {

bool ProblemSink::accept_error() {
  ++errors_;
  if (limit_ == 0 || errors_ <= limit_)
    return true;
  if (!told_stopped_) {
    lines_.emplace_back(
        "error: too many errors emitted, stopping now (use --error-limit=0 to see all errors)");
    told_stopped_ = true;
  }
  return false;
}

void ProblemSink::error(std::string text, std::vector<std::string> notes) {
  if (!accept_error())
    return;
  lines_.push_back("error: " + std::move(text));
  for (std::string& note : notes)
    lines_.push_back(std::move(note));
}

void ProblemSink::count_unreported(std::size_t count) {
  errors_ += count;
  if (count != 0 && limit_ != 0 && errors_ > limit_ && !told_stopped_) {
    lines_.emplace_back(
        "error: too many errors emitted, stopping now (use --error-limit=0 to see all errors)");
    told_stopped_ = true;
  }
}

void ProblemSink::warning(std::string text) {
  lines_.push_back("warning: " + std::move(text));
}

void ProblemSink::message(std::string text) {
  lines_.push_back(std::move(text));
}

void ProblemSink::undefined(std::string_view symbol, std::string referenced_at) {
  // Each symbol keeps three places at most, whatever refers to it.
  auto [found, added] = undefined_index_.try_emplace(std::string(symbol), undefined_.size());
  if (added)
    undefined_.push_back({std::string(symbol), {}, 0});
  Undefined& entry = undefined_[found->second];
  if (entry.places.size() < 3)
    entry.places.push_back(std::move(referenced_at));
  else
    ++entry.more;
}

void ProblemSink::report_undefined() {
  for (Undefined& entry : undefined_) {
    std::vector<std::string> notes;
    notes.reserve(entry.places.size() + 1);
    for (std::string& place : entry.places)
      notes.push_back(">>> referenced by " + std::move(place));
    if (entry.more != 0)
      notes.push_back(">>> referenced " + std::to_string(entry.more) + " more times");
    error("undefined symbol: " + entry.name, std::move(notes));
  }
  undefined_.clear();
  undefined_index_.clear();
}

Diagnostics ProblemSink::finish() && {
  return {std::move(lines_), errors_, {}, {}};
}

} // namespace skarn_elf_link
