// SPDX-License-Identifier: MIT
// Reading whole files and replacing them whole, never writing in place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <skarn_elf/skarn_elf.hpp>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace skarn_elf_cli {

// Storage written whole right after it is made, by read(2) or by copying an
// image's sections in: its bytes are not zeroed first, and a large buffer
// asks for transparent huge pages, so that filling tens of MiB takes a few
// dozen page faults instead of thousands.
void* allocate_read_buffer(std::size_t bytes);
void free_read_buffer(void* buffer, std::size_t bytes) noexcept;

// Asks for transparent huge pages over the whole huge pages within
// [begin, begin + bytes). Only advice: where huge pages are off, the memory
// simply gets small ones.
void advise_huge_pages(void* begin, std::size_t bytes) noexcept;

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
// them (EFBIG, the message naming `limit`), as is a regular file that grows
// by more than `limit` while read.
// Errors are ElfError::Io with the errno and a fixed text saying what was
// being done.
[[nodiscard]] std::expected<FileContents, skarn_elf::ElfError>
read_file(const std::string& path, std::size_t padding = 0, std::size_t limit = stream_limit);

// A file's bytes, for reading only: a regular file mapped where it lies, so
// that reading it costs neither a copy nor a buffer zeroed for it, and
// anything else (a pipe, a device) read whole as read_file reads it. A
// mapped file that another program shortens while it is read ends the
// program with SIGBUS, as it ends lld and every reader that maps.
class InputFile {
public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;
  [[nodiscard]] mode_t mode() const noexcept { return mode_; } // permission bits

private:
  friend std::expected<InputFile, skarn_elf::ElfError> map_file(const std::string& path,
                                                                std::size_t limit);
  void unmap() noexcept;
  FileBytes read_;
  const std::uint8_t* mapped_ = nullptr;
  std::size_t size_ = 0;
  mode_t mode_ = 0;
};

// The file at `path` as an InputFile: refused as read_file refuses it, and
// bounded by `limit` where it is read.
[[nodiscard]] std::expected<InputFile, skarn_elf::ElfError>
map_file(const std::string& path, std::size_t limit = stream_limit);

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

// Writes the new contents of a file to `fd`, a temporary file open for
// reading and writing at its start; libelf's elf_begin(fd, ELF_C_WRITE, ...)
// may write through it too. It neither closes nor syncs `fd`. An error stops
// the replacement.
using ContentsWriter = std::function<std::expected<void, skarn_elf::ElfError>(int fd)>;

// A replacement of one file in two steps, so that a command with several
// outputs can write all of them before it changes any:
//
//   auto image = prepare_replacement("a.bin", bytes, 0644);
//   auto map = prepare_replacement("a.map", 0644, write_map); // write_map(fd)
//   if (!image || !map)
//     return fail(...); // nothing changed, and no temporary file is left
//   std::array files{std::move(*image), std::move(*map)};
//   if (auto done = commit_all(files); !done)
//     return fail(...); // files before done.error().index were replaced
//
// prepare_replacement writes the new contents to a temporary file beside the
// target (`.NAME.skarn-elf-XXXXXX`, created exclusively), sets its owner and
// permission bits as replace_file says, syncs and closes it; the target is
// untouched. Until commit, the temporary file is removed when the
// PreparedFile is destroyed or moved over, on a failure of the writer, and on
// SIGINT, SIGTERM and SIGHUP (their handler is installed while any prepared
// file is alive; signals that were ignored stay ignored). commit renames the
// temporary file over the target and syncs the directory, which was opened
// while preparing, so that it cannot fail for want of it. Several prepared
// files may be alive at once, from any thread.
class PreparedFile {
public:
  PreparedFile(PreparedFile&&) noexcept;
  PreparedFile& operator=(PreparedFile&&) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  // The path as given, and the file that commit replaces: the path with its
  // symbolic links followed.
  [[nodiscard]] const std::string& path() const noexcept;
  [[nodiscard]] const std::string& target() const noexcept;

  // Renames the new contents into place. An error means that the target is
  // as it was (the temporary file is then removed). A directory that could
  // not be synced after the rename does not undo it: the call succeeds and
  // unsynced() says so. A second commit is refused.
  [[nodiscard]] std::expected<void, skarn_elf::ElfError> commit();
  [[nodiscard]] const std::optional<skarn_elf::ElfError>& unsynced() const noexcept;

  struct State;
  explicit PreparedFile(std::unique_ptr<State> state) noexcept;

private:
  std::unique_ptr<State> state_;
};

// A file that a rename replaces is freed in the rename: its blocks, and its
// pages in the page cache, about half a millisecond a MiB on ext4. Once this
// has been called, each commit over a regular file of at least
// `freed_after_exit` bytes first hands that file, open, to a helper process,
// which holds it until this program has ended; the freeing then happens as the
// helper ends, after this program's exit. The helper is forked at the first
// call, so a program makes it while it is small (its pages are not copied, but
// each one it writes again afterwards takes a fault). Nothing changes on disk
// but when the old contents go; without a helper (fork refused), commits free
// them themselves, as before.
inline constexpr off_t freed_after_exit = off_t{1} << 20;
void free_replaced_files_after_exit() noexcept;
// Whether a file of this status is one that a commit hands to the helper.
[[nodiscard]] inline bool freed_after_exit_when_replaced(const struct stat& file) noexcept {
  return S_ISREG(file.st_mode) && file.st_size >= freed_after_exit;
}

// The new contents of `path`, written by `write` to the temporary file.
[[nodiscard]] std::expected<PreparedFile, skarn_elf::ElfError>
prepare_replacement(const std::string& path, mode_t new_mode, const ContentsWriter& write);

// The same with the contents given whole.
[[nodiscard]] std::expected<PreparedFile, skarn_elf::ElfError>
prepare_replacement(const std::string& path, std::span<const std::uint8_t> bytes, mode_t new_mode);

// A commit_all that stopped: files[0, index) were replaced, files[index]
// failed with `error`, and it and the files after it were left as they were.
struct CommitFailure {
  std::size_t index;
  skarn_elf::ElfError error;
};

// Commits every file in order, once all of them have been prepared: the
// renames are the only step left that can fail, and only when the file system
// changes under the program (a directory made read-only, a disk pulled). The
// files after a failed one are not renamed; their temporaries go when they
// are destroyed.
[[nodiscard]] std::expected<void, CommitFailure> commit_all(std::span<PreparedFile> files);

// Replaces the file at `path` with `bytes`: prepare_replacement, then commit,
// so that `path` holds either the old or the new contents whatever happens.
// The file keeps its owner and group where allowed and every permission bit,
// except that setuid and setgid go when the owner or group cannot be kept; a
// new file gets `new_mode` without them. If `path` is a symbolic link,
// dangling or not, the file it points to is replaced or created and the link
// stays. An error means that nothing changed on disk; on any failure, SIGINT,
// SIGTERM and SIGHUP included, the temporary file is removed. A directory that
// could not be synced after the rename does not undo the replacement: it is
// reported in `unsynced`, when given, and the call succeeds.
[[nodiscard]] std::expected<void, skarn_elf::ElfError>
replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t new_mode,
             std::optional<skarn_elf::ElfError>* unsynced = nullptr);

// Whether `first` and `second` name one file, their symbolic links followed:
// the same device and inode where both exist, otherwise the same name in the
// same directory (so two outputs not yet made are compared too). A path whose
// links cannot be followed names no file that another does.
[[nodiscard]] bool name_one_file(const std::string& first, const std::string& second);

// Flushes standard output and says whether everything written to it since
// the start arrived; every command that prints ends with it, so that output
// lost to a full disk or a closed pipe is a failure, never a silent success.
[[nodiscard]] std::expected<void, skarn_elf::ElfError> flush_standard_output();

// The name the temporary file for `path` starts with, for tests that look
// for left-overs: `.NAME.skarn-elf-`, with NAME cut short where the whole
// would not fit the file system's limit on a name.
[[nodiscard]] std::string temporary_prefix(const std::string& path);

} // namespace skarn_elf_cli
