// SPDX-License-Identifier: MIT
#include "file_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace skarn_elf_cli {

using skarn_elf::ElfError;

namespace {

ElfError os_error(std::string_view doing, int error = errno) {
  return ElfError::Io{std::error_code(error, std::generic_category()), doing};
}

class Fd {
public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // close(2) reports write-back errors of some file systems; they must not be lost.
  [[nodiscard]] int close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

private:
  int fd_;
};

// One read(2), retried when a signal interrupts it; 0 at the end of the file.
std::expected<std::size_t, ElfError> read_some(int fd, std::uint8_t* into, std::size_t most) {
  for (;;) {
    const ssize_t got = ::read(fd, into, most);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return std::unexpected(os_error("cannot read"));
  }
}

// Reads into `bytes` from the start, which is sized for the whole file plus
// `padding` zeroed bytes; it grows only if the file turns out longer.
std::expected<void, ElfError> read_to_end(int fd, std::vector<std::uint8_t>& bytes,
                                          std::size_t padding) {
  constexpr std::size_t chunk = 1 << 16;
  std::size_t have = 0;
  for (;;) {
    if (bytes.size() - padding == have) {
      // Full: a probe finds the end without growing the buffer for nothing.
      std::array<std::uint8_t, 4096> probe{};
      const auto got = read_some(fd, probe.data(), probe.size());
      if (!got)
        return std::unexpected(got.error());
      if (*got == 0)
        break;
      bytes.resize(std::max(bytes.size() * 2, have + chunk + padding));
      std::memcpy(bytes.data() + have, probe.data(), *got);
      have += *got;
      continue;
    }
    const auto got = read_some(fd, bytes.data() + have, bytes.size() - padding - have);
    if (!got)
      return std::unexpected(got.error());
    if (*got == 0)
      break;
    have += *got;
  }
  std::memset(bytes.data() + have, 0, bytes.size() - have);
  bytes.resize(have);
  return {};
}

std::expected<void, ElfError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      return std::unexpected(os_error("cannot write the new contents"));
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

// The one temporary file in flight, for the signal handler to remove.
std::array<char, PATH_MAX + 32> pending_path{};
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_reraise(int signal) {
  if (pending != 0)
    ::unlink(pending_path.data());
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr std::array<int, 3> cleanup_signals = {SIGINT, SIGTERM, SIGHUP};

// Signals wait while the pending name and the file it names change together.
class SignalsHeld {
public:
  SignalsHeld() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : cleanup_signals)
      sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
  sigset_t previous_{};
};

// Installs the handler for the duration of one replacement, leaving ignored signals ignored.
class CleanupOnSignal {
public:
  CleanupOnSignal() noexcept {
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i) {
      struct sigaction action{};
      sigaction(cleanup_signals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler == SIG_IGN)
        continue;
      action.sa_handler = remove_pending_and_reraise;
      sigemptyset(&action.sa_mask);
      sigaction(cleanup_signals[i], &action, nullptr);
    }
    // A write past the file-size limit then fails with EFBIG instead of killing us.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_size_limit_);
  }
  CleanupOnSignal(const CleanupOnSignal&) = delete;
  CleanupOnSignal& operator=(const CleanupOnSignal&) = delete;
  ~CleanupOnSignal() {
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i)
      sigaction(cleanup_signals[i], &previous_[i], nullptr);
    sigaction(SIGXFSZ, &previous_size_limit_, nullptr);
  }

private:
  std::array<struct sigaction, cleanup_signals.size()> previous_{};
  struct sigaction previous_size_limit_{};
};

// A link is followed so that the file it names is replaced, not the link.
std::string resolved_target(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
    return path;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::expected<void, ElfError> sync_directory(const std::string& directory) {
  const Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0)
    return std::unexpected(os_error("replaced, but cannot sync the directory"));
  return {};
}

// The temporary file from its creation until it is renamed or removed.
class PendingFile {
public:
  std::expected<int, ElfError> create(const std::string& prefix) {
    if (prefix.size() + 7 > pending_path.size())
      return std::unexpected(os_error("cannot create a temporary file", ENAMETOOLONG));
    const SignalsHeld held;
    std::memcpy(pending_path.data(), prefix.data(), prefix.size());
    std::memcpy(pending_path.data() + prefix.size(), "XXXXXX", 7);
    const int fd = ::mkostemp(pending_path.data(), O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(os_error("cannot create a temporary file"));
    pending = 1;
    return fd;
  }
  std::expected<void, ElfError> rename_to(const std::string& target) {
    const SignalsHeld held;
    if (::rename(pending_path.data(), target.c_str()) != 0)
      return std::unexpected(os_error("cannot rename the new contents into place"));
    pending = 0;
    return {};
  }
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    const SignalsHeld held;
    if (pending != 0)
      ::unlink(pending_path.data());
    pending = 0;
  }
};

} // namespace

std::expected<FileContents, ElfError> read_file(const std::string& path, std::size_t padding) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0)
    return std::unexpected(os_error("cannot open"));
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0)
    return std::unexpected(os_error("cannot read"));
  if (S_ISDIR(status.st_mode))
    return std::unexpected(os_error("cannot read", EISDIR));
  FileContents contents;
  contents.mode = status.st_mode & 07777;
  const auto expected = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
  contents.bytes.resize(expected + padding);
  if (auto read = read_to_end(fd.get(), contents.bytes, padding); !read)
    return std::unexpected(read.error());
  return contents;
}

std::expected<FileContents, ElfError> read_stream(int fd, std::size_t padding) {
  FileContents contents;
  contents.bytes.resize(padding);
  if (auto read = read_to_end(fd, contents.bytes, padding); !read)
    return std::unexpected(read.error());
  return contents;
}

std::string temporary_prefix(const std::string& path) {
  const std::string target = resolved_target(path);
  return directory_of(target) + "/." + base_name_of(target) + ".skarn-elf-";
}

std::expected<void, ElfError> replace_file(const std::string& path,
                                           std::span<const std::uint8_t> bytes, mode_t new_mode) {
  const std::string target = resolved_target(path);
  struct stat status{};
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode))
    return std::unexpected(os_error("cannot replace", S_ISDIR(status.st_mode) ? EISDIR : EINVAL));

  const CleanupOnSignal cleanup;
  PendingFile pending_file;
  const auto created = pending_file.create(temporary_prefix(path));
  if (!created)
    return std::unexpected(created.error());
  Fd fd(*created);
  if (::fchmod(fd.get(), exists ? (status.st_mode & 07777) : new_mode) != 0)
    return std::unexpected(os_error("cannot set the permissions of the new contents"));
  // Keeping the owner is a courtesy only root can always pay; a failure changes nothing.
  if (exists)
    static_cast<void>(::fchown(fd.get(), status.st_uid, status.st_gid));
  if (auto written = write_all(fd.get(), bytes); !written)
    return written;
  if (::fsync(fd.get()) != 0)
    return std::unexpected(os_error("cannot sync the new contents"));
  if (fd.close() != 0)
    return std::unexpected(os_error("cannot write the new contents"));
  if (auto renamed = pending_file.rename_to(target); !renamed)
    return renamed;
  return sync_directory(directory_of(target));
}

} // namespace skarn_elf_cli
