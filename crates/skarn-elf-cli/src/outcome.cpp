// SPDX-License-Identifier: MIT
#include "outcome.hpp"

#include "diagnostics.hpp"

#include <optional>

namespace skarn_elf_cli {

namespace {

// Turns the outcome of preparing, committing and flushing output into report lines and a plain yes
// or no. A prepared file is handed to commit_targets, which puts it in place; replace_target runs
// both steps for one target. A directory that could not be synced only adds a warning and leaves
// the result as it is.
void report_unsynced(const PreparedFile& file, const ReportLine& report) {
  if (const auto& failure = file.unsynced(); failure)
    report(file.path(), "warning: " + describe(*failure));
}

} // namespace

std::optional<PreparedFile> prepare_target(const std::string& target,
                                           std::span<const std::uint8_t> bytes, mode_t new_mode,
                                           const ReportLine& report) {
  auto prepared = prepare_replacement(target, bytes, new_mode);
  if (!prepared) {
    report(target, describe(prepared.error()));
    return std::nullopt;
  }
  return std::move(*prepared);
}

std::optional<PreparedFile> prepare_target(const std::string& target, mode_t new_mode,
                                           const ContentsWriter& write, const ReportLine& report) {
  auto prepared = prepare_replacement(target, new_mode, write);
  if (!prepared) {
    report(target, describe(prepared.error()));
    return std::nullopt;
  }
  return std::move(*prepared);
}

bool commit_targets(std::span<PreparedFile> files, const ReportLine& report) {
  const auto committed = commit_all(files);
  // A failed commit gives the index of the file it stopped at, which is also how many were
  // replaced before it: index 2 means files 0 and 1 are in place and files[2] is the one reported
  // below.
  const std::size_t replaced = committed ? files.size() : committed.error().index;
  for (std::size_t index = 0; index < replaced; ++index)
    report_unsynced(files[index], report);
  if (committed)
    return true;
  std::string message = describe(committed.error().error);
  for (std::size_t index = 0; index < replaced; ++index)
    message += (index == 0 ? "; replaced before it: " : ", ") + files[index].path();
  report(files[replaced].path(), message);
  return false;
}

bool replace_target(const std::string& target, std::span<const std::uint8_t> bytes, mode_t new_mode,
                    const ReportLine& report) {
  auto prepared = prepare_target(target, bytes, new_mode, report);
  // A failed preparation has already been reported, so && just skips the commit.
  return prepared && commit_targets(std::span(&*prepared, 1), report);
}

bool finish_output(const ReportLine& report) {
  if (auto flushed = flush_standard_output(); !flushed) {
    report({}, describe(flushed.error()));
    return false;
  }
  return true;
}

} // namespace skarn_elf_cli
