// SPDX-License-Identifier: MIT
// How a command ends: its failures reported one line each, its files replaced
// and its output flushed, each step saying truly whether it happened.
#pragma once

#include "file_io.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace skarn_elf_cli {

// What every command of the program exits with.
enum class ExitStatus : std::uint8_t {
  success = 0, // done
  failure = 1, // the input or a relocation was refused, a file could not be
               // read or written, or standard output was lost; nothing changed on disk
  usage = 2,   // the command line itself cannot be carried out
};

[[nodiscard]] constexpr int exit_code(ExitStatus status) noexcept {
  return static_cast<int>(status);
}

// Takes one failure: where it is ("" for none) and what it is.
using ReportLine = std::function<void(std::string_view where, std::string_view message)>;

// Replaces `target` with `bytes` (see replace_file). A directory that could
// not be synced after the rename is a warning: the file was replaced.
// Returns whether it was.
[[nodiscard]] bool replace_target(const std::string& target, std::span<const std::uint8_t> bytes,
                                  mode_t new_mode, const ReportLine& report);

// The first step of replacing `target` (see prepare_replacement), its failure
// reported against `target`.
[[nodiscard]] std::optional<PreparedFile> prepare_target(const std::string& target,
                                                         std::span<const std::uint8_t> bytes,
                                                         mode_t new_mode, const ReportLine& report);
[[nodiscard]] std::optional<PreparedFile> prepare_target(const std::string& target, mode_t new_mode,
                                                         const ContentsWriter& write,
                                                         const ReportLine& report);

// Commits every prepared file in order (see commit_all). Directories that
// could not be synced are warnings; a rename that fails is reported with the
// files already replaced before it, which are few and rare: the renames are
// all that is left to fail. Returns whether every file was replaced.
[[nodiscard]] bool commit_targets(std::span<PreparedFile> files, const ReportLine& report);

// Whether everything the command printed reached standard output.
[[nodiscard]] bool finish_output(const ReportLine& report);

} // namespace skarn_elf_cli
