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
#include <utility>
#include <vector>

namespace skarn_elf_cli {

// Storage for what a file holds, filled by read(2) right after it is made:
// its bytes are not zeroed first, and a large buffer asks for transparent
// huge pages, so that reading an object of tens of MiB takes a few dozen
// page faults instead of thousands.
void* allocate_read_buffer(std::size_t bytes);
void free_read_buffer(void* buffer, std::size_t bytes) noexcept;

template <class T> struct ReadBufferAllocator {
  using value_type = T;
  ReadBufferAllocator() = default;
  template <class U>
  explicit ReadBufferAllocator(const ReadBufferAllocator<U>& /*other*/) noexcept {}
  [[nodiscard]] T* allocate(std::size_t count) {
    return static_cast<T*>(allocate_read_buffer(count * sizeof(T)));
  }
  void deallocate(T* buffer, std::size_t count) noexcept {
    free_read_buffer(buffer, count * sizeof(T));
  }
  // Growing leaves the new elements as they are: the read writes them next.
  template <class U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
  template <class U, class... Arguments> void construct(U* at, Arguments&&... arguments) {
    ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
  }
  friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) = default;
};

using FileBytes = std::vector<std::uint8_t, ReadBufferAllocator<std::uint8_t>>;

struct FileContents {
  FileBytes bytes;
  mode_t mode = 0; // permission bits, 0 for a stream
};

// The most read from a pipe, a device or any other file without a size, so
// that one that never ends (/dev/zero) is refused instead of filling memory.
inline constexpr std::size_t stream_limit = std::size_t{1} << 28;

// Every byte of the file at `path`, with room for `padding` more zero bytes
// behind them (bytes.capacity()) for readers that look past the end. A file
// that is not a regular one is read up to `limit` bytes and refused past
// them, as is a regular file that grows by more than `limit` while read.
// Errors are ElfError::Io with the errno and a fixed text saying what was
// being done.
[[nodiscard]] std::expected<FileContents, skarn_elf::ElfError>
read_file(const std::string& path, std::size_t padding = 0, std::size_t limit = stream_limit);

// Every byte of `fd` up to its end, e.g. standard input, padded the same way
// and bounded the same way: by `limit`, or beyond its size for a regular file.
[[nodiscard]] std::expected<FileContents, skarn_elf::ElfError>
read_stream(int fd, std::size_t padding = 0, std::size_t limit = stream_limit);

// Refuses a `path` that replace_file would refuse for being a device, a FIFO
// or a socket, possibly behind symbolic links, so that a command can refuse
// it before reading anything (a FILE patched in place may be /dev/zero).
// Nothing there yet, a regular file and a directory pass: the reader and
// replace_file name a directory in their own words.
[[nodiscard]] std::expected<void, skarn_elf::ElfError>
check_not_special_file(const std::string& path);

// Replaces the file at `path` with `bytes`: writes a temporary file beside it,
// syncs it, renames it over `path` and syncs the directory, so that `path`
// holds either the old or the new contents whatever happens. The file keeps
// its owner and group where allowed and every permission bit, except that
// setuid and setgid go when the owner or group cannot be kept; a new file
// gets `new_mode` without them. If `path` is a symbolic link, dangling or
// not, the file it points to is replaced or created and the link stays. An
// error means that nothing changed on disk; on any failure, SIGINT, SIGTERM
// and SIGHUP included, the temporary file is removed. A directory that could
// not be synced after the rename does not undo the replacement: it is
// reported in `unsynced`, when given, and the call succeeds.
[[nodiscard]] std::expected<void, skarn_elf::ElfError>
replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t new_mode,
             std::optional<skarn_elf::ElfError>* unsynced = nullptr);

// Flushes standard output and says whether everything written to it since
// the start arrived; every command that prints ends with it, so that output
// lost to a full disk or a closed pipe is a failure, never a silent success.
[[nodiscard]] std::expected<void, skarn_elf::ElfError> flush_standard_output();

// The name the temporary file for `path` starts with, for tests that look
// for left-overs: `.NAME.skarn-elf-`, with NAME cut short where the whole
// would not fit the file system's limit on a name.
[[nodiscard]] std::string temporary_prefix(const std::string& path);

} // namespace skarn_elf_cli
