// SPDX-License-Identifier: MIT
#include "file_io.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0)
        ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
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

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

// Reads into `bytes` from the start, which is sized for the whole file plus
// `padding` zeroed bytes; it grows only if the file turns out longer, and
// never past `limit` bytes of contents.
std::expected<void, ElfError> read_to_end(int fd, FileBytes& bytes, std::size_t padding,
                                          std::size_t limit) {
  constexpr std::size_t chunk = 1 << 16;
  const std::size_t most = saturating_add(limit, padding);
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
      if (*got > limit - have)
        return std::unexpected(os_error("cannot read", EFBIG));
      bytes.resize(std::min(std::max(bytes.size() * 2, have + chunk + padding), most));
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
  // An empty file with no padding has no buffer at all to clear.
  if (bytes.size() > have)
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

// A temporary file not yet renamed or removed: its name inside the directory
// open as `directory`. The signal handler walks the list of them; nodes are
// linked and unlinked under `pending_lock` with the cleanup signals held, and
// the handler only reads the list, through lock-free atomics.
struct PendingName {
  std::array<char, NAME_MAX + 1> name{};
  int directory = -1;
  std::atomic<PendingName*> next{nullptr};
};

static_assert(std::atomic<PendingName*>::is_always_lock_free,
              "the signal handler reads the list of pending files");
std::atomic<PendingName*> pending_files{nullptr};
std::mutex pending_lock;

extern "C" void remove_pending_and_reraise(int signal) {
  for (const PendingName* pending = pending_files.load(); pending != nullptr;
       pending = pending->next.load())
    ::unlinkat(pending->directory, pending->name.data(), 0);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr std::array<int, 3> cleanup_signals = {SIGINT, SIGTERM, SIGHUP};

// Signals wait while the list of pending files and the files it names change together.
class SignalsHeld {
public:
  SignalsHeld() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : cleanup_signals)
      sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
  sigset_t previous_{};
};

// The handler stays installed while any prepared file lives, and the actions
// it replaced come back after the last; ignored signals stay ignored.
class CleanupHandler {
public:
  static void acquire() {
    const std::scoped_lock locked(pending_lock);
    if (users_++ != 0)
      return;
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
  static void release() noexcept {
    const std::scoped_lock locked(pending_lock);
    if (--users_ != 0)
      return;
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i)
      sigaction(cleanup_signals[i], &previous_[i], nullptr);
    sigaction(SIGXFSZ, &previous_size_limit_, nullptr);
  }

private:
  static inline std::size_t users_ = 0;
  static inline std::array<struct sigaction, cleanup_signals.size()> previous_{};
  static inline struct sigaction previous_size_limit_{};
};

void link_pending(PendingName& pending) {
  const std::scoped_lock locked(pending_lock);
  pending.next.store(pending_files.load());
  pending_files.store(&pending);
}

void unlink_pending(const PendingName& pending) noexcept {
  const std::scoped_lock locked(pending_lock);
  std::atomic<PendingName*>* link = &pending_files;
  while (link->load() != nullptr && link->load() != &pending)
    link = &link->load()->next;
  if (link->load() == &pending)
    link->store(pending.next.load());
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

// Links are followed, dangling ones too, so that the file they name is
// replaced or created and never the link itself.
std::expected<std::string, ElfError> resolved_target(const std::string& path) {
  constexpr int most_links = 40; // as the kernel allows before ELOOP
  std::string target = path;
  for (int hops = 0; hops < most_links; ++hops) {
    struct stat status{};
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
      return target;
    std::array<char, PATH_MAX> link{};
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length < 0)
      return std::unexpected(os_error("cannot read the symbolic link"));
    if (static_cast<std::size_t>(length) == link.size())
      return std::unexpected(os_error("cannot read the symbolic link", ENAMETOOLONG));
    const std::string_view points_to(link.data(), static_cast<std::size_t>(length));
    target = points_to.starts_with('/') ? std::string(points_to)
                                        : directory_of(target) + "/" + std::string(points_to);
  }
  return std::unexpected(os_error("cannot follow the symbolic link", ELOOP));
}

int errno_of(const ElfError& error) noexcept {
  const auto* io = error.get_if<ElfError::Io>();
  return io != nullptr ? io->code.value() : 0;
}

// What is at the resolved target now: nothing, or a regular file.
struct Target {
  std::string path;
  std::optional<struct stat> status;
};

std::expected<Target, ElfError> replaceable_target(const std::string& path) {
  auto target = resolved_target(path);
  if (!target)
    return std::unexpected(target.error());
  struct stat status{};
  if (::lstat(target->c_str(), &status) != 0)
    return Target{std::move(*target), std::nullopt};
  if (S_ISDIR(status.st_mode))
    return std::unexpected(os_error("cannot replace", EISDIR));
  if (!S_ISREG(status.st_mode))
    return std::unexpected(ElfError::Tool{"not a regular file, so it cannot be replaced"});
  return Target{std::move(*target), status};
}

constexpr std::string_view temporary_suffix = ".skarn-elf-";
constexpr std::size_t random_letters = 6;

// The limit on one name that the file system reports, at most NAME_MAX, the buffer's size.
std::size_t name_limit(long reported) noexcept {
  return reported > 0 && reported < NAME_MAX ? static_cast<std::size_t>(reported) : NAME_MAX;
}

// `.NAME.skarn-elf-` with NAME cut so that the random letters still fit.
std::string temporary_stem(std::string_view base, std::size_t most) {
  const std::size_t fixed = 1 + temporary_suffix.size() + random_letters;
  const std::size_t keep = most > fixed ? std::min(base.size(), most - fixed) : 0;
  std::string stem = ".";
  stem.append(base.substr(0, keep)).append(temporary_suffix);
  return stem;
}

std::uint64_t next_random(std::uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15U;
  std::uint64_t mixed = state;
  mixed = (mixed ^ (mixed >> 30U)) * 0xbf58476d1ce4e5b9U;
  mixed = (mixed ^ (mixed >> 27U)) * 0x94d049bb133111ebU;
  return mixed ^ (mixed >> 31U);
}

// Differs between processes and between calls, which is all O_EXCL needs.
std::uint64_t random_seed() noexcept {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
    return seed;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<std::uint64_t>(::getpid()) << 32U) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
         static_cast<std::uint64_t>(now.tv_sec);
}

// Creates the temporary file beside `target_base` in `directory` and puts it
// on the list of pending files, both with the signals held, so that no
// signal can come between them.
std::expected<int, ElfError> create_temporary(PendingName& pending, int directory,
                                              const std::string& target_base) {
  const std::string stem =
      temporary_stem(target_base, name_limit(::fpathconf(directory, _PC_NAME_MAX)));
  if (stem.size() + random_letters >= pending.name.size())
    return std::unexpected(os_error("cannot create a temporary file", ENAMETOOLONG));
  constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  pending.directory = directory;
  std::uint64_t state = random_seed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t bits = next_random(state);
    std::memcpy(pending.name.data(), stem.data(), stem.size());
    for (std::size_t i = 0; i < random_letters; ++i, bits /= letters.size())
      pending.name[stem.size() + i] = letters[bits % letters.size()];
    pending.name[stem.size() + random_letters] = '\0';
    const SignalsHeld held;
    const int fd = ::openat(directory, pending.name.data(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      link_pending(pending);
      return fd;
    }
    if (errno != EEXIST)
      return std::unexpected(os_error("cannot create a temporary file"));
  }
  return std::unexpected(os_error("cannot create a temporary file", EEXIST));
}

constexpr mode_t set_id_bits = S_ISUID | S_ISGID;

// Setuid and setgid stay only with the owner and group that set them, as cp -p does.
mode_t keep_owner(int fd, const struct stat& old) {
  const auto mode = static_cast<mode_t>(old.st_mode & 07777);
  if (::fchown(fd, old.st_uid, old.st_gid) == 0)
    return mode;
  // Keeping the group alone is still worth it; the owner is a courtesy only root can pay.
  static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), old.st_gid));
  struct stat now{};
  if (::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid)
    return mode;
  return static_cast<mode_t>(mode & ~set_id_bits);
}

// "256 MiB" for a bound that is a whole number of MiB, and so on down to bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kib = 1024;
  if (bytes != 0 && bytes % (kib * kib) == 0)
    return std::to_string(bytes / (kib * kib)) + " MiB";
  if (bytes != 0 && bytes % kib == 0)
    return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The reason of a read refused at `limit`, naming the bound the caller set.
ElfError past_limit(bool regular, std::size_t limit) {
  const std::string reason =
      regular ? "it grew by more than " + size_text(limit) + " while read"
              : "more than " + size_text(limit) + " of a file without a fixed size";
  return ElfError::Io{std::error_code(EFBIG, std::generic_category()), "cannot read",
                      std::make_shared<const std::runtime_error>(reason)};
}

// The contents of `fd`, whose size only a regular file tells in advance.
std::expected<FileContents, ElfError> read_open_file(int fd, const struct stat& status,
                                                     std::size_t padding, std::size_t limit) {
  FileContents contents;
  contents.mode = status.st_mode & 07777;
  const bool regular = S_ISREG(status.st_mode);
  const auto expected = regular ? static_cast<std::size_t>(status.st_size) : 0;
  contents.bytes.resize(expected + padding);
  if (auto read = read_to_end(fd, contents.bytes, padding, saturating_add(expected, limit)); !read)
    return std::unexpected(errno_of(read.error()) == EFBIG ? past_limit(regular, limit)
                                                           : std::move(read.error()));
  return contents;
}

} // namespace

namespace {

constexpr std::size_t huge_page = std::size_t{1} << 21;

std::size_t huge_size(std::size_t bytes) {
  return (bytes + huge_page - 1) & ~(huge_page - 1);
}

} // namespace

void* allocate_read_buffer(std::size_t bytes) {
  if (bytes < huge_page)
    return ::operator new(bytes);
  void* buffer = std::aligned_alloc(huge_page, huge_size(bytes));
  if (buffer == nullptr)
    throw std::bad_alloc();
  advise_huge_pages(buffer, huge_size(bytes));
  return buffer;
}

void advise_huge_pages(void* begin, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  const std::size_t lead =
      (huge_page - reinterpret_cast<std::uintptr_t>(begin) % huge_page) % huge_page;
  if (bytes < lead + huge_page)
    return;
  static_cast<void>(::madvise(static_cast<std::uint8_t*>(begin) + lead,
                              (bytes - lead) / huge_page * huge_page, MADV_HUGEPAGE));
#else
  static_cast<void>(begin);
  static_cast<void>(bytes);
#endif
}

void free_read_buffer(void* buffer, std::size_t bytes) noexcept {
  if (bytes < huge_page)
    ::operator delete(buffer);
  else
    std::free(buffer);
}

namespace {

struct OpenedFile {
  Fd fd;
  struct stat status{};
};

// `path` open for reading, refused when a directory.
std::expected<OpenedFile, ElfError> open_for_reading(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
  OpenedFile opened{Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), {}};
  if (opened.fd.get() < 0)
    return std::unexpected(os_error("cannot open"));
  if (::fstat(opened.fd.get(), &opened.status) != 0)
    return std::unexpected(os_error("cannot read"));
  if (S_ISDIR(opened.status.st_mode))
    return std::unexpected(os_error("cannot read", EISDIR));
  const int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(os_error("cannot read"));
  return opened;
}

} // namespace

std::expected<FileContents, ElfError> read_file(const std::string& path, std::size_t padding,
                                                std::size_t limit) {
  const auto opened = open_for_reading(path);
  if (!opened)
    return std::unexpected(opened.error());
  return read_open_file(opened->fd.get(), opened->status, padding, limit);
}

InputFile::InputFile(InputFile&& other) noexcept
    : read_(std::move(other.read_)), mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)), mode_(other.mode_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    unmap();
    read_ = std::move(other.read_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mode_ = other.mode_;
  }
  return *this;
}

InputFile::~InputFile() {
  unmap();
}

void InputFile::unmap() noexcept {
  if (mapped_ != nullptr)
    ::munmap(const_cast<std::uint8_t*>(mapped_), size_);
  mapped_ = nullptr;
}

std::span<const std::uint8_t> InputFile::bytes() const noexcept {
  if (mapped_ != nullptr)
    return {mapped_, size_};
  return read_;
}

std::expected<InputFile, ElfError> map_file(const std::string& path, std::size_t limit) {
  auto opened = open_for_reading(path);
  if (!opened)
    return std::unexpected(opened.error());
  InputFile file;
  file.mode_ = opened->status.st_mode & 07777;
  const auto size = static_cast<std::size_t>(opened->status.st_size);
  if (S_ISREG(opened->status.st_mode) && size != 0) {
    // Populated at once: an object is read nearly whole, and one call maps
    // every page in place of a fault for every few.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, opened->fd.get(), 0);
    if (data != MAP_FAILED) {
      file.mapped_ = static_cast<const std::uint8_t*>(data);
      file.size_ = size;
      return file;
    }
  }
  // A pipe, a device, or a file system that cannot map: read as read_file reads it.
  auto contents = read_open_file(opened->fd.get(), opened->status, 0, limit);
  if (!contents)
    return std::unexpected(std::move(contents.error()));
  file.read_ = std::move(contents->bytes);
  return file;
}

std::expected<FileContents, ElfError> read_stream(int fd, std::size_t padding, std::size_t limit) {
  // Standard input redirected from a file has a size, and no stream limit then applies.
  struct stat status{};
  if (::fstat(fd, &status) != 0)
    status = {};
  auto contents = read_open_file(fd, status, padding, limit);
  if (contents)
    contents->mode = 0;
  return contents;
}

std::expected<void, ElfError> check_not_special_file(const std::string& path) {
  const auto target = replaceable_target(path);
  if (!target && errno_of(target.error()) != EISDIR)
    return std::unexpected(target.error());
  return {};
}

std::expected<void, ElfError> flush_standard_output() {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
    return {};
  // After an earlier, implicit flush failed, errno most likely still says why.
  const int error = errno != 0 ? errno : EIO;
  return std::unexpected(os_error("cannot write to standard output", error));
}

std::string temporary_prefix(const std::string& path) {
  const auto resolved = resolved_target(path);
  const std::string target = resolved ? *resolved : path;
  const std::string directory = directory_of(target);
  return directory + "/" +
         temporary_stem(base_name_of(target),
                        name_limit(::pathconf(directory.c_str(), _PC_NAME_MAX)));
}

// The parent's end of the socket to the helper that holds replaced files
// open, -1 without one.
std::atomic<int> replaced_files_helper{-1};

// One byte, with room for one file descriptor passed along with it.
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr header{};
  DescriptorMessage() noexcept {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// The helper: it keeps every file descriptor it is sent and ends when the
// program's end of the socket closes, which frees the files it held. Only
// async-signal-safe calls, since the program may have had other threads.
[[noreturn]] void hold_replaced_files(int socket) noexcept {
  struct sigaction by_default{};
  by_default.sa_handler = SIG_DFL;
  for (const int signal : cleanup_signals) {
    struct sigaction now{};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
      ::sigaction(signal, &by_default, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the program's stays open here: not its output streams, which
  // whoever waits for the program reads to their end, nor its end of the socket.
  const auto kept = static_cast<unsigned>(socket);
  if ((kept > 0 && ::close_range(0, kept - 1, 0) != 0) || ::close_range(kept + 1, ~0U, 0) != 0)
    for (int fd = 0; fd < 1024; ++fd) // kernels before 5.9
      if (fd != socket)
        ::close(fd);
  [[maybe_unused]] const int moved = ::chdir("/");
  for (;;) {
    DescriptorMessage message;
    const ssize_t got = ::recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC);
    if (got == 0 || (got < 0 && errno != EINTR))
      ::_exit(0);
  }
}

// Hands the file that renaming over `name` would free to the helper.
void hand_over_replaced(int directory, const char* name) noexcept {
  const int helper = replaced_files_helper.load(std::memory_order_acquire);
  if (helper < 0)
    return;
  const Fd old(
      ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status{};
  if (old.get() < 0 || ::fstat(old.get(), &status) != 0 || !freed_after_exit_when_replaced(status))
    return;
  DescriptorMessage message;
  cmsghdr* const header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = old.get();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // A helper that has gone takes nothing; the rename then frees the file.
  while (::sendmsg(helper, &message.header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

struct PreparedFile::State {
  std::string path;
  std::string target;
  std::string base;
  Fd directory{-1};
  // Set from the temporary file's creation until its rename or removal.
  std::unique_ptr<PendingName> pending;
  bool handler = false;
  bool committed = false;
  std::optional<ElfError> unsynced;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    remove_temporary();
    if (handler)
      CleanupHandler::release();
  }
  void remove_temporary() noexcept {
    if (!pending)
      return;
    const SignalsHeld held;
    ::unlinkat(pending->directory, pending->name.data(), 0);
    unlink_pending(*pending);
    pending.reset();
  }
};

PreparedFile::PreparedFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PreparedFile::PreparedFile(PreparedFile&&) noexcept = default;
PreparedFile& PreparedFile::operator=(PreparedFile&&) noexcept = default;
PreparedFile::~PreparedFile() = default;

const std::string& PreparedFile::path() const noexcept {
  return state_->path;
}

const std::string& PreparedFile::target() const noexcept {
  return state_->target;
}

const std::optional<ElfError>& PreparedFile::unsynced() const noexcept {
  return state_->unsynced;
}

std::expected<void, ElfError> PreparedFile::commit() {
  State& state = *state_;
  if (state.committed || !state.pending)
    return std::unexpected(os_error("cannot rename the new contents into place", EALREADY));
  {
    const SignalsHeld held;
    hand_over_replaced(state.directory.get(), state.base.c_str());
    if (::renameat(state.directory.get(), state.pending->name.data(), state.directory.get(),
                   state.base.c_str()) != 0) {
      const int error = errno;
      state.remove_temporary();
      return std::unexpected(os_error("cannot rename the new contents into place", error));
    }
    unlink_pending(*state.pending);
    state.pending.reset();
  }
  state.committed = true;
  // The new contents are in place; a directory that will not sync cannot undo that.
  if (::fsync(state.directory.get()) != 0)
    state.unsynced = os_error("replaced, but cannot sync the directory");
  return {};
}

std::expected<PreparedFile, ElfError> prepare_replacement(const std::string& path, mode_t new_mode,
                                                          const ContentsWriter& write) {
  auto target = replaceable_target(path);
  if (!target)
    return std::unexpected(target.error());
  auto state = std::make_unique<PreparedFile::State>();
  state->path = path;
  state->target = std::move(target->path);
  state->base = base_name_of(state->target);
  // Opened first, so that the sync after the rename cannot fail for want of it.
  state->directory =
      Fd(::open(directory_of(state->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (state->directory.get() < 0)
    return std::unexpected(os_error("cannot create a temporary file"));

  CleanupHandler::acquire();
  state->handler = true;
  state->pending = std::make_unique<PendingName>();
  const auto created = create_temporary(*state->pending, state->directory.get(), state->base);
  if (!created) {
    state->pending.reset();
    return std::unexpected(created.error());
  }
  Fd fd(*created);
  // Ownership first: a change of owner clears setuid and setgid.
  mode_t mode = new_mode & 07777 & ~set_id_bits;
  if (const std::optional<struct stat>& old = target->status; old.has_value())
    mode = keep_owner(fd.get(), *old);
  if (::fchmod(fd.get(), mode) != 0)
    return std::unexpected(os_error("cannot set the permissions of the new contents"));
  if (auto written = write(fd.get()); !written)
    return std::unexpected(std::move(written.error()));
  if (::fsync(fd.get()) != 0)
    return std::unexpected(os_error("cannot sync the new contents"));
  if (fd.close() != 0)
    return std::unexpected(os_error("cannot write the new contents"));
  return PreparedFile(std::move(state));
}

std::expected<PreparedFile, ElfError>
prepare_replacement(const std::string& path, std::span<const std::uint8_t> bytes, mode_t new_mode) {
  return prepare_replacement(path, new_mode, [bytes](int fd) { return write_all(fd, bytes); });
}

void free_replaced_files_after_exit() noexcept {
  static std::once_flag started;
  std::call_once(started, [] {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0)
      return;
    const pid_t helper = ::fork();
    if (helper == 0)
      hold_replaced_files(ends[1]);
    ::close(ends[1]);
    if (helper < 0) {
      ::close(ends[0]);
      return;
    }
    // Never closed: the helper ends when this process does.
    replaced_files_helper.store(ends[0], std::memory_order_release);
  });
}

std::expected<void, CommitFailure> commit_all(std::span<PreparedFile> files) {
  for (std::size_t index = 0; index < files.size(); ++index)
    if (auto committed = files[index].commit(); !committed)
      return std::unexpected(CommitFailure{index, std::move(committed.error())});
  return {};
}

std::expected<void, ElfError> replace_file(const std::string& path,
                                           std::span<const std::uint8_t> bytes, mode_t new_mode,
                                           std::optional<ElfError>* unsynced) {
  auto prepared = prepare_replacement(path, bytes, new_mode);
  if (!prepared)
    return std::unexpected(std::move(prepared.error()));
  if (auto committed = prepared->commit(); !committed)
    return committed;
  if (unsynced != nullptr)
    if (const auto& failure = prepared->unsynced(); failure)
      *unsynced = *failure;
  return {};
}

namespace {

// What a path names, its links followed: the file itself where it exists,
// otherwise its directory and its name there.
struct Identity {
  dev_t device;
  ino_t inode;
  std::string name; // empty: the file itself
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  const auto resolved = resolved_target(path);
  if (!resolved)
    return std::nullopt;
  struct stat status{};
  if (::stat(resolved->c_str(), &status) == 0)
    return Identity{status.st_dev, status.st_ino, {}};
  if (::stat(directory_of(*resolved).c_str(), &status) != 0)
    return std::nullopt;
  return Identity{status.st_dev, status.st_ino, base_name_of(*resolved)};
}

} // namespace

bool name_one_file(const std::string& first, const std::string& second) {
  const auto a = identity_of(first);
  const auto b = identity_of(second);
  return a && b && *a == *b;
}

} // namespace skarn_elf_cli
