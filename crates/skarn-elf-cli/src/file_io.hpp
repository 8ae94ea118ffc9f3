// SPDX-License-Identifier: MIT
// Reading whole files and replacing them whole, never writing in place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <skarn_elf/skarn_elf.hpp>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace skarn_elf_cli {

struct FileContents {
  std::vector<std::uint8_t> bytes;
  mode_t mode = 0; // permission bits, 0 for a stream
};

// Every byte of the file at `path`, with room for `padding` more zero bytes
// behind them (bytes.capacity()) for readers that look past the end. Errors
// are ElfError::Io with the errno and a fixed text saying what was being done.
[[nodiscard]] std::expected<FileContents, skarn_elf::ElfError> read_file(const std::string& path,
                                                                         std::size_t padding = 0);

// Every byte of `fd` up to its end, e.g. standard input, padded the same way.
[[nodiscard]] std::expected<FileContents, skarn_elf::ElfError> read_stream(int fd,
                                                                           std::size_t padding = 0);

// Replaces the file at `path` with `bytes`: writes a temporary file beside it,
// syncs it, renames it over `path` and syncs the directory, so that `path`
// holds either the old or the new contents whatever happens. The file keeps
// its permission bits, or gets `new_mode` if it did not exist. If `path` is a
// symbolic link, the file it points to is replaced and the link stays. On any
// failure, SIGINT, SIGTERM and SIGHUP included, the temporary file is removed.
[[nodiscard]] std::expected<void, skarn_elf::ElfError>
replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t new_mode);

// The name the temporary file for `path` starts with, for tests that look
// for left-overs.
[[nodiscard]] std::string temporary_prefix(const std::string& path);

} // namespace skarn_elf_cli
