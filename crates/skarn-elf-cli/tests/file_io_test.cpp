// SPDX-License-Identifier: MIT
#include "file_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf::ElfError;
using skarn_elf_cli::check_not_special_file;
using skarn_elf_cli::commit_all;
using skarn_elf_cli::free_replaced_files_after_exit;
using skarn_elf_cli::freed_after_exit;
using skarn_elf_cli::name_one_file;
using skarn_elf_cli::prepare_replacement;
using skarn_elf_cli::PreparedFile;
using skarn_elf_cli::read_file;
using skarn_elf_cli::replace_file;
using skarn_elf_cli::temporary_prefix;

// Gives a test an empty directory of its own and takes it away afterwards. Since nothing else
// writes there, a test can compare entries() with the exact names it expects, which also catches a
// temporary left behind. The helpers take bare names and turn them into full paths through path().
class Files : public testing::Test {
protected:
  // mkdtemp fills in the six X's in place, so the pattern must be a writable string and dir_ is
  // taken from it after the call. If it fails, dir_ stays empty and the calls in TearDown fail on
  // the empty path.
  void SetUp() override {
    std::string pattern = testing::TempDir() + "skarn-elf-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The mode is restored first because listing needs the read bit, and unlinking needs write and
  // search. unlink does not remove directories, so a test that makes a subdirectory must remove it
  // itself, or the final rmdir fails because the folder is not empty.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    for (const auto& name : entries())
      ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Sorted, because readdir promises no order and the tests compare whole lists. A folder that
  // cannot be opened gives an empty list, the same as an empty folder.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(dir_.c_str());
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr)
      if (std::string name = entry->d_name; name != "." && name != "..")
        names.push_back(name);
    if (dir != nullptr)
      ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The temporary stream is flushed and closed at the end of its statement, before the chmod.
  // Setting the mode explicitly makes it independent of the umask and of a file that was already
  // there.
  void write(const std::string& name, const std::string& text, mode_t mode) const {
    std::ofstream(path(name), std::ios::binary) << text;
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }

  // A file that cannot be opened reads as an empty string, so whether a file exists has to be
  // checked through entries().
  [[nodiscard]] std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The mask drops the file type and keeps setuid, setgid and sticky next to the permission bits:
  // 0100640 becomes 0640. stat follows links, so for a link this is the target's mode.
  [[nodiscard]] mode_t mode(const std::string& name) const {
    struct stat status{};
    EXPECT_EQ(::stat(path(name).c_str(), &status), 0);
    return status.st_mode & 07777;
  }

  // Runs `step` in a child process as the unprivileged user nobody, for what
  // only an owner without root's rights runs into; its exit status is the
  // child's, 0 when `step` returned true.
  template <class Step> [[nodiscard]] int as_nobody(Step step) const {
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights. The child leaves through _exit, which skips the exit handlers and stream flushes it
    // inherited from the test program.
    const pid_t child = ::fork();
    if (child == 0) {
      // The order matters: after setuid the process may no longer change its groups. The && chain
      // stops at the first failure, and `step` is then not run with rights it should not have.
      const bool dropped =
          ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
      ::_exit(dropped && step() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status; -1 lies outside 0 to 255 and so cannot pass
    // for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The names in the folder that are temporary files of a replacement.
  [[nodiscard]] std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& name : entries())
      if (name.starts_with('.') && name.find(".skarn-elf-") != std::string::npos)
        found.push_back(name);
    return found;
  }

  // Serves as the user id and, in setgid and chown, as the group id too.
  static constexpr uid_t nobody = 65534;
  std::string dir_;
};

// Closes the descriptor on leaving the scope, also when a failed ASSERT returns early. Copying is
// deleted because two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd); }
  [[nodiscard]] int get() const { return fd; }
  int fd;
};

// The range is taken from size(), so zero bytes inside the text are kept and no terminator is
// added: "new" gives 3 bytes.
skarn_elf_cli::FileBytes bytes(const std::string& text) {
  const auto* const first = reinterpret_cast<const std::uint8_t*>(text.data());
  return {first, first + text.size()};
}

// No errno constant is negative, so -1 for an error of another kind makes the comparison fail
// instead of matching by chance.
int errno_of(const ElfError& error) {
  const auto* io = error.get_if<ElfError::Io>();
  return io != nullptr ? io->code.value() : -1;
}

std::string doing(const ElfError& error) {
  const auto* io = error.get_if<ElfError::Io>();
  return io != nullptr ? std::string(io->message) : "<not Io>";
}

TEST_F(Files, ReplaceKeepsThePermissionBitsAndLeavesNothingBeside) {
  write("image", "old contents", 0640);
  // The mode passed, 0600, differs from the file's 0640, so the check below shows that an existing
  // file's mode wins over the argument.
  ASSERT_TRUE(replace_file(path("image"), bytes("new"), 0600).has_value());
  EXPECT_EQ(contents("image"), "new");
  EXPECT_EQ(mode("image"), 0640U);
  EXPECT_EQ(entries(), std::vector<std::string>{"image"});
}

TEST_F(Files, ANewFileGetsTheGivenMode) {
  ASSERT_TRUE(replace_file(path("out"), bytes("made"), 0751).has_value());
  EXPECT_EQ(contents("out"), "made");
  EXPECT_EQ(mode("out"), 0751U);
}

TEST_F(Files, ALinkStaysALinkAndItsTargetIsReplaced) {
  write("target", "old", 0644);
  // A relative link target is resolved from the link's own directory, not from the working
  // directory of the test.
  ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  ASSERT_TRUE(replace_file(path("link"), bytes("new"), 0600).has_value());
  struct stat status{};
  // lstat looks at the link itself. Had the new file been renamed onto the link's path, a regular
  // file would stand here and the old target would be unchanged.
  ASSERT_EQ(::lstat(path("link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(contents("target"), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link", "target"}));
}

TEST_F(Files, AWriteCutShortLeavesTheOldFileAndNoTemporary) {
  write("image", "old", 0644);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Of the 100000 bytes, 4096 fit under the limit and writing beyond them fails with EFBIG. The
  // kernel also sends SIGXFSZ then, so the checks below are reached only if that signal does not
  // end the process.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto replaced = replace_file(path("image"), std::vector<std::uint8_t>(100000, 7), 0644);
  // Restored before the result is checked: a failed ASSERT returns at once and would leave the
  // limit in force for later tests. Raising the soft limit again is allowed because the hard limit
  // was not touched.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(errno_of(replaced.error()), EFBIG);
  EXPECT_EQ(doing(replaced.error()), "cannot write the new contents");
  EXPECT_EQ(contents("image"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"image"});
}

TEST_F(Files, ReplaceRefusesAMissingDirectoryOrADirectoryTarget) {
  const auto no_dir = replace_file(path("none/image"), bytes("x"), 0644);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(errno_of(no_dir.error()), ENOENT);
  EXPECT_EQ(doing(no_dir.error()), "cannot create a temporary file");
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  // The result is kept and the folder removed before the assertions, since an early return would
  // leave a subdirectory that TearDown cannot unlink.
  const auto onto_dir = replace_file(path("sub"), bytes("x"), 0644);
  ::rmdir(path("sub").c_str());
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(errno_of(onto_dir.error()), EISDIR);
  EXPECT_TRUE(entries().empty());
}

// Small files and those in huge-page buffers alike; the padding the buffer is
// not zeroed for is cleared after the read.
TEST_F(Files, ReadGivesEveryByteTheModeAndZeroPadding) {
  // The second size is 3145728 bytes, more than the 2 MiB huge page common on x86-64.
  for (const std::size_t size : {std::size_t{200000}, std::size_t{3} << 20}) {
    std::string text(size, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats: byte 0 is 1,
    // byte 1 is 8, byte 36 is 253 and byte 37 wraps to 4. A block that is lost or shifted
    // therefore shows, unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>(i * 7 + 1);
    write("image", text, 0604);
    const auto read = read_file(path("image"), 64);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->bytes, bytes(text));
    EXPECT_EQ(read->mode, 0604U);
    // The padding lies past size() but within the capacity. This has to be an ASSERT, because the
    // check below reads those 64 bytes through a raw pointer and must not run if they were not
    // allocated.
    ASSERT_GE(read->bytes.capacity(), size + 64);
    const std::uint8_t* const padding = read->bytes.data() + size;
    EXPECT_TRUE(std::all_of(padding, padding + 64, [](std::uint8_t byte) { return byte == 0; }));
  }
}

TEST_F(Files, ReadRefusesAMissingFileAndADirectory) {
  const auto missing = read_file(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errno_of(missing.error()), ENOENT);
  EXPECT_EQ(doing(missing.error()), "cannot open");
  // Opening a directory for reading succeeds on Linux and the read is what fails, hence "cannot
  // read" here and "cannot open" for the missing file.
  const auto directory = read_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(errno_of(directory.error()), EISDIR);
  EXPECT_EQ(doing(directory.error()), "cannot read");
}

// Regular files are mapped, anything else is read: the bytes and the refusals
// are read_file's either way, and the bytes outlive a move.
TEST_F(Files, MapGivesWhatReadGives) {
  std::string text(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(i * 7 + 1);
  write("image", text, 0604);
  write("empty", "", 0644);
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe(ends.data()), 0);
  const Fd reading(ends[0]);
  // Five bytes fit in the pipe's buffer, so the write does not wait for a reader. The write end is
  // closed next; while it stayed open, a reader would wait for more instead of seeing the end.
  ASSERT_EQ(::write(ends[1], "piped", 5), 5);
  ::close(ends[1]);
  // Opening this path reaches the same pipe by name. It works only while the read end is open, so
  // `reading` must live through the loop.
  const std::string pipe = "/proc/self/fd/" + std::to_string(reading.get());
  // The empty file is a case of its own because mmap refuses a length of zero. The pipe and
  // /dev/null stand for inputs that are not regular files, one with bytes and one without.
  for (const auto& [name, expected] :
       {std::pair(path("image"), text), std::pair(path("empty"), std::string()),
        std::pair(pipe, std::string("piped")),
        std::pair(std::string("/dev/null"), std::string())}) {
    // Declared outside the inner block so that `mapped` is destroyed before the bytes are
    // compared. If a moved-from object still released them, the comparison would read memory that
    // is gone.
    skarn_elf_cli::InputFile moved;
    {
      auto mapped = skarn_elf_cli::map_file(name);
      ASSERT_TRUE(mapped.has_value()) << name;
      moved = std::move(*mapped);
    }
    EXPECT_TRUE(std::ranges::equal(moved.bytes(), bytes(expected))) << name;
  }
  EXPECT_EQ(skarn_elf_cli::map_file(path("image"))->mode(), 0604U);

  const auto missing = skarn_elf_cli::map_file(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errno_of(missing.error()), ENOENT);
  EXPECT_EQ(doing(missing.error()), "cannot open");
  const auto directory = skarn_elf_cli::map_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(errno_of(directory.error()), EISDIR);
  EXPECT_EQ(doing(directory.error()), "cannot read");
  // /dev/zero has no end, so the limit passed here is what stops the reading.
  const auto endless = skarn_elf_cli::map_file("/dev/zero", 100000);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(errno_of(endless.error()), EFBIG);
}

// Every mode bit stays when the owner and group do; before, the change of
// owner after fchmod cleared setuid and setgid.
TEST_F(Files, ReplaceKeepsSetuidSetgidAndStickyWithTheOwner) {
  // 0400 comes last on purpose: write() reopens the file in the next round, and an owner without
  // root's rights could not open it for writing after that mode.
  for (const mode_t kept : {04755U, 02750U, 01644U, 07777U, 0400U}) {
    write("image", "old", 0600);
    // Set after the contents are written, because writing to a file can clear its setuid and
    // setgid bits.
    ASSERT_EQ(::chmod(path("image").c_str(), kept), 0);
    ASSERT_TRUE(replace_file(path("image"), bytes("new"), 0600).has_value());
    EXPECT_EQ(mode("image"), kept) << std::oct << kept;
  }
}

TEST_F(Files, AnOwnerThatCannotBeKeptTakesSetuidAndSetgidAlong) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file nobody cannot own";
  write("image", "old", 0644);
  ASSERT_EQ(::chmod(path("image").c_str(), 06755), 0);
  // Renaming over a file takes write permission on the directory, not on the file, so this lets
  // nobody replace a file that root owns.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string image = path("image");
  // nobody cannot give a file to root, so the new file belongs to nobody. With setuid kept, it
  // would run with the rights of a different user than before; 06755 therefore ends as 0755.
  EXPECT_EQ(as_nobody([&] { return replace_file(image, bytes("new"), 0600).has_value(); }), 0);
  EXPECT_EQ(contents("image"), "new");
  EXPECT_EQ(mode("image"), 0755U);
}

TEST_F(Files, ANewFileNeverStartsSetuidOrSetgid) {
  // With no old file there are no special bits to keep, so 06755 loses its 06000 part and 0755 is
  // left.
  ASSERT_TRUE(replace_file(path("out"), bytes("made"), 06755).has_value());
  EXPECT_EQ(mode("out"), 0755U);
}

// A directory that cannot be opened for the sync is found before the
// rename: the old file stays and the error says so truly.
TEST_F(Files, ADirectoryThatCannotBeSyncedIsFoundBeforeAnythingChanges) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to hand the directory to nobody";
  write("image", "old", 0644);
  // Ownership makes the owner bits of the next mode the ones that count for the child.
  ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
  // Write and search without read: a temporary could be created and renamed here, but opening the
  // directory for reading fails with EACCES.
  ASSERT_EQ(::chmod(dir_.c_str(), 0300), 0);
  const std::string image = path("image");
  EXPECT_EQ(as_nobody([&] {
              // The result lives in the child's memory, so the errno is compared there and just
              // the verdict crosses over as the exit status.
              const auto replaced = replace_file(image, bytes("new"), 0600);
              return !replaced.has_value() && errno_of(replaced.error()) == EACCES;
            }),
            0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(contents("image"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"image"});
}

TEST_F(Files, ADanglingLinkIsFollowedAndItsTargetCreated) {
  ASSERT_EQ(::symlink("made", path("link").c_str()), 0);
  // Makes a chain of two links, link2 to link to made, so following a single link would not reach
  // the name to create.
  ASSERT_EQ(::symlink("link", path("link2").c_str()), 0);
  ASSERT_TRUE(replace_file(path("link2"), bytes("new"), 0640).has_value());
  struct stat status{};
  ASSERT_EQ(::lstat(path("link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(contents("made"), "new");
  EXPECT_EQ(mode("made"), 0640U);
  EXPECT_EQ(entries(), (std::vector<std::string>{"link", "link2", "made"}));
}

TEST_F(Files, ALoopOfLinksIsRefusedAndNothingIsCreated) {
  ASSERT_EQ(::symlink("b", path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", path("b").c_str()), 0);
  // Neither link leads to a file, so following them has to end in an error; the listing below
  // shows that neither link was replaced.
  const auto replaced = replace_file(path("a"), bytes("new"), 0640);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(errno_of(replaced.error()), ELOOP);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
}

// The temporary name adds 18 bytes; a name near the limit must still fit.
TEST_F(Files, NamesUpToTheLimitAreReplacedAndCreated) {
  // With a NAME_MAX of 255 these are 238, 252 and 255. 238 is the first length at which 18 more
  // bytes no longer fit, as 238 + 18 = 256.
  for (const std::size_t length :
       {std::size_t{NAME_MAX} - 17, std::size_t{NAME_MAX} - 3, std::size_t{NAME_MAX}}) {
    const std::string name(length, 'n');
    write(name, "old", 0644);
    ASSERT_TRUE(replace_file(path(name), bytes("new"), 0600).has_value()) << length;
    EXPECT_EQ(contents(name), "new");
    const std::string out(length, 'o');
    ASSERT_TRUE(replace_file(path(out), bytes("made"), 0600).has_value()) << length;
    EXPECT_EQ(contents(out), "made");
    EXPECT_EQ(entries(), (std::vector<std::string>{name, out}));
    ::unlink(path(name).c_str());
    ::unlink(path(out).c_str());
    const std::string prefix = temporary_prefix(path(name));
    // Measures the last path component alone: for "/d/.abc" the size 7 and the last slash at 2
    // leave 4 characters. The 6 leaves room for what is appended to the prefix, so the finished
    // name stays within the limit.
    EXPECT_LE(prefix.size() - prefix.rfind('/') - 1 + 6, std::size_t{NAME_MAX});
  }
}

TEST_F(Files, OnlyDevicesFifosAndSocketsAreSpecial) {
  write("image", "old", 0644);
  // Nothing ever opens this FIFO for writing, so a check that opened it for reading in blocking
  // mode would hang.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", path("null").c_str()), 0);
  // The link to /dev/null counts as special, so links are followed before the kind of file is
  // judged. A missing path and a directory pass the check; replace_file reports trouble with those
  // itself.
  for (const std::string& special : {std::string("/dev/null"), path("fifo"), path("null")}) {
    const auto checked = check_not_special_file(special);
    ASSERT_FALSE(checked.has_value()) << special;
    EXPECT_NE(checked.error().get_if<ElfError::Tool>(), nullptr) << special;
  }
  for (const std::string& plain : {path("image"), path("missing"), dir_})
    EXPECT_TRUE(check_not_special_file(plain).has_value()) << plain;
  // For root a rename over /dev/null could succeed and leave a regular file in the device's place,
  // so the refusal must come from replace_file and not from missing rights.
  const auto onto_device = replace_file("/dev/null", bytes("x"), 0644);
  EXPECT_FALSE(onto_device.has_value());
}

TEST_F(Files, EmptyFilesAndDevicesReadAsEmpty) {
  write("empty", "", 0644);
  // Without a writer, a blocking open for reading would wait forever. The expected empty result
  // needs an open that does not block, after which a read reports the end at once.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& empty : {path("empty"), std::string("/dev/null"), path("fifo")}) {
    for (const std::size_t padding : {std::size_t{0}, std::size_t{64}}) {
      const auto read = read_file(empty, padding);
      ASSERT_TRUE(read.has_value()) << empty;
      EXPECT_TRUE(read->bytes.empty()) << empty;
      // Padding is promised for empty input too, so a caller may read past the end without
      // treating size 0 as a special case.
      EXPECT_GE(read->bytes.capacity(), padding) << empty;
    }
  }
}

// Gives the text of the underlying cause, where doing() gives the operation that failed. The
// marker covers both an error of another kind and an Io error without a cause.
std::string reason(const ElfError& error) {
  const auto* io = error.get_if<ElfError::Io>();
  return io != nullptr && io->source ? io->source->what() : "<no reason>";
}

// The message names the bound the caller set, whatever it is.
TEST_F(Files, AFileThatNeverEndsIsRefusedAtTheLimit) {
  const auto endless = read_file("/dev/zero", 0, 100000);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(errno_of(endless.error()), EFBIG);
  EXPECT_EQ(reason(endless.error()), "more than 100000 bytes of a file without a fixed size");
  // 2 << 20 is 2097152 bytes, a whole number of MiB, and is reported as such; the 100000 above is
  // not and is given in bytes.
  const auto in_mib = read_file("/dev/zero", 0, std::size_t{2} << 20);
  ASSERT_FALSE(in_mib.has_value());
  EXPECT_EQ(reason(in_mib.error()), "more than 2 MiB of a file without a fixed size");
  const Fd zero(::open("/dev/zero", O_RDONLY));
  const auto stream = skarn_elf_cli::read_stream(zero.get(), 64, 100000);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(errno_of(stream.error()), EFBIG);
}

// A pipe of exactly the limit is read whole, one byte more is refused; a
// regular file behind the descriptor is bounded by its size instead.
TEST_F(Files, StreamsStopAtTheLimitAndRegularFilesAtTheirSize) {
  for (const std::size_t length : {std::size_t{5000}, std::size_t{5001}}) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    const std::string text(length, 'p');
    // Both lengths fit in a pipe's default buffer of 64 KiB on Linux, so the write finishes
    // although nothing reads yet.
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    const Fd reading(ends[0]);
    const auto read = skarn_elf_cli::read_stream(reading.get(), 64, 5000);
    ASSERT_EQ(read.has_value(), length == 5000) << length;
    if (read)
      EXPECT_EQ(read->bytes, bytes(text));
    else
      EXPECT_EQ(errno_of(read.error()), EFBIG);
  }
  // 6000 bytes exceed the limit of 5000 passed below and are still read whole, because a regular
  // file has a known size.
  write("image", std::string(6000, 'x'), 0644);
  const Fd file(::open(path("image").c_str(), O_RDONLY));
  const auto whole = skarn_elf_cli::read_stream(file.get(), 0, 5000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->bytes.size(), 6000U);
}

// Both outputs are written before either is renamed: until the commit the
// targets are as they were, the new contents wait in temporaries beside them.
TEST_F(Files, PreparedFilesChangeNothingUntilAllAreCommitted) {
  write("image", "old image", 0640);
  auto image = prepare_replacement(path("image"), bytes("new image"), 0600);
  auto map = prepare_replacement(path("map"), 0644, [](int fd) {
    // As libelf writes: at offsets of its own choosing.
    const std::string tail = "map";
    // The tail goes in first at offset 4 and leaves a gap of four bytes, which "the " then fills,
    // giving "the map". pwrite does not move the file offset, so the code around the writer cannot
    // take the length from it.
    if (::pwrite(fd, tail.data(), tail.size(), 4) != static_cast<ssize_t>(tail.size()) ||
        ::pwrite(fd, "the ", 4, 0) != 4)
      return std::expected<void, ElfError>(std::unexpected(ElfError::Tool{"pwrite failed"}));
    return std::expected<void, ElfError>();
  });
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(image->target(), path("image"));
  EXPECT_EQ(contents("image"), "old image");
  // One temporary for each output; with the untouched image that makes the three entries checked
  // next.
  EXPECT_EQ(temporaries().size(), 2U);
  EXPECT_EQ(entries().size(), 3U); // no map yet

  // Moving hands the temporaries over to the array, so `image` and `map` no longer remove them
  // when they are destroyed.
  std::array files{std::move(*image), std::move(*map)};
  ASSERT_TRUE(commit_all(files).has_value());
  EXPECT_EQ(contents("image"), "new image");
  EXPECT_EQ(mode("image"), 0640U);
  EXPECT_EQ(contents("map"), "the map");
  EXPECT_EQ(mode("map"), 0644U);
  EXPECT_EQ(entries(), (std::vector<std::string>{"image", "map"}));
  // After the first commit there is no temporary left to rename, and a second call reports an
  // error rather than success.
  EXPECT_FALSE(files[0].commit().has_value()); // once only
}

// However a preparation ends short of its commit, the target stays and the
// temporary goes.
TEST_F(Files, APreparationNotCommittedLeavesTheTargetAndNoTemporary) {
  write("image", "old", 0644);
  {
    auto dropped = prepare_replacement(path("image"), bytes("new"), 0644);
    ASSERT_TRUE(dropped.has_value());
    auto moved_over = prepare_replacement(path("image"), bytes("newer"), 0644);
    ASSERT_TRUE(moved_over.has_value());
    *moved_over = std::move(*dropped);
    // Two temporaries existed. The assignment has to remove the "newer" one that moved_over held
    // and take over the one of `dropped`, so one is left; the end of the block removes that too.
    EXPECT_EQ(temporaries().size(), 1U);
  }
  EXPECT_EQ(contents("image"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"image"});

  // The writer fails after four bytes are already in the temporary. Its own error must come back
  // unchanged and the partial file must not stay.
  const auto refused = prepare_replacement(path("image"), 0644, [](int fd) {
    static_cast<void>(::write(fd, "part", 4));
    return std::expected<void, ElfError>(std::unexpected(ElfError::Tool{"the writer gave up"}));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ElfError(ElfError::Tool{"the writer gave up"}));
  EXPECT_EQ(contents("image"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"image"});
}

// A rename that fails stops the commits there: the files before it are
// replaced, it and the ones after are not, and no temporary stays.
TEST_F(Files, CommitAllStopsAtTheFirstRenameThatFails) {
  write("first", "old first", 0644);
  write("third", "old third", 0644);
  std::vector<PreparedFile> files;
  // All three are prepared before the folder is made, because a directory as the target is refused
  // and would end the test before any commit.
  for (const char* name : {"first", "second", "third"}) {
    auto prepared = prepare_replacement(path(name), bytes(std::string("new ") + name), 0644);
    ASSERT_TRUE(prepared.has_value()) << name;
    files.push_back(std::move(*prepared));
  }
  // A folder where the second file would go: no file can be renamed over it.
  ASSERT_EQ(::mkdir(path("second").c_str(), 0755), 0);
  // Index 0 is renamed, index 1 meets the folder and fails, and index 2 is not tried. A caller can
  // tell from the index which files are already replaced, since those are not rolled back.
  const auto committed = commit_all(files);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().index, 1U);
  EXPECT_EQ(doing(committed.error().error), "cannot rename the new contents into place");
  // Destroys the preparations that were not committed, which removes their temporaries; entries()
  // is checked only after that.
  files.clear();
  ::rmdir(path("second").c_str());
  EXPECT_EQ(contents("first"), "new first");
  EXPECT_EQ(contents("third"), "old third");
  EXPECT_EQ(entries(), (std::vector<std::string>{"first", "third"}));
}

// A signal removes every temporary in flight, not only the last one made;
// once no preparation is alive the signals' earlier actions are back.
TEST_F(Files, ASignalRemovesEveryPendingTemporary) {
  const std::string first = path("first");
  const std::string second = path("second");
  // The signal is meant to end the process that gets it, so a child takes it. Its exit codes tell
  // the failures apart: 1 if a preparation failed, 2 if it survived the signal.
  const pid_t child = ::fork();
  if (child == 0) {
    auto one = prepare_replacement(first, bytes("1"), 0644);
    auto two = prepare_replacement(second, bytes("2"), 0644);
    if (!one || !two)
      ::_exit(1);
    ::raise(SIGTERM);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must die of SIGTERM itself and not exit normally after the cleanup, so that a parent
  // such as a shell still sees which signal ended it.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(entries().empty());

  {
    // Made and dropped in the test process itself, so that the installing and restoring of the
    // signal actions can be observed here.
    const auto prepared = prepare_replacement(path("image"), bytes("x"), 0644);
  }
  struct sigaction now{};
  // A null new action makes sigaction a pure query.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// What a process holds open, by what each descriptor is: "socket", "file"
// with its inode, or anything else ("other").
std::vector<std::string> descriptors_of(pid_t process) {
  std::vector<std::string> held;
  const std::string folder = "/proc/" + std::to_string(process) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.')
      continue;
    struct stat status{};
    // stat goes through the /proc link to the open file itself, so it works even when the file no
    // longer has a name. It fails if the descriptor was closed after the folder was read, hence
    // "gone".
    if (::stat((folder + "/" + entry->d_name).c_str(), &status) != 0)
      held.emplace_back("gone");
    else if (S_ISSOCK(status.st_mode))
      held.emplace_back("socket");
    else if (S_ISREG(status.st_mode))
      held.push_back("file " + std::to_string(status.st_ino));
    else
      held.emplace_back("other");
  }
  if (dir != nullptr)
    ::closedir(dir);
  // Sorting makes the list independent of descriptor numbers and puts "file ..." before "socket",
  // the order the caller expects.
  std::sort(held.begin(), held.end());
  return held;
}

// Whether `done()` comes true within 5 s, asked every 10 ms.
template <class Done> bool within_five_seconds(const Done& done) {
  // 500 tries with 10 ms between them make the 5 s; the last question after the loop covers the
  // final sleep.
  for (int tries = 0; tries < 500; ++tries) {
    if (done())
      return true;
    ::usleep(10'000);
  }
  return done();
}

// The first three fields of the stat file are the pid, the name and the state. An unreadable file
// means that the process is gone, and "Z" that it has ended but was not yet waited for. This works
// for processes that are not children of the test, where waitpid cannot.
bool has_ended(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string pid;
  std::string name;
  std::string state;
  return !(stat >> pid >> name >> state) || state == "Z";
}

// A program that replaces a large file leaves its freeing to a helper that
// holds it, and nothing else of the program, until the program has ended.
TEST_F(Files, ALargeReplacedFileIsHeldByAHelperUntilTheProgramEnds) {
  // The two sizes sit on either side of the bound: a file of exactly freed_after_exit bytes goes
  // to the helper, one a byte smaller does not.
  write("large", std::string(static_cast<std::size_t>(freed_after_exit), 'o'), 0644);
  write("small", std::string(static_cast<std::size_t>(freed_after_exit) - 1, 'o'), 0644);
  struct stat large{};
  // The inode is noted now because after the replacement the path leads to a new file, while the
  // helper still holds the old one.
  ASSERT_EQ(::stat(path("large").c_str(), &large), 0);
  std::array<int, 2> report{};
  std::array<int, 2> done{};
  // `report` carries the helper's pid to the test, and `done` keeps the program alive until the
  // test has looked at what the helper holds.
  ASSERT_EQ(::pipe(report.data()), 0);
  ASSERT_EQ(::pipe(done.data()), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    // Called in the child, so the test process itself stays without a helper.
    free_replaced_files_after_exit();
    const bool replaced = replace_file(path("large"), bytes("new large"), 0644).has_value() &&
                          replace_file(path("small"), bytes("new small"), 0644).has_value();
    // The kernel lists the children of a thread here, and for the main thread the thread id equals
    // the pid. The helper is the one child expected; without any, the pid stays 0.
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t helper = 0;
    children >> helper;
    const pid_t said = replaced ? helper : -1;
    if (::write(report[1], &said, sizeof said) != sizeof said)
      ::_exit(1);
    char byte = 0;
    ::_exit(::read(done[0], &byte, 1) == 1 ? 0 : 1);
  }
  ::close(report[1]);
  ::close(done[0]);
  pid_t helper = 0;
  // Waits until the program has done both replacements. It sends -1 if one failed and 0 if there
  // is no helper, and the check below refuses both.
  ASSERT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(report[0]);
  ASSERT_GT(helper, 0) << "a replacement failed, or no helper";
  EXPECT_EQ(contents("large"), "new large");
  EXPECT_EQ(contents("small"), "new small");
  // The exact list also proves what is absent: a pipe end or terminal kept from the program would
  // show as "other", and the small file's inode as a second "file".
  const std::vector<std::string> expected = {"file " + std::to_string(large.st_ino), "socket"};
  // The helper takes the file off its socket when it is next scheduled.
  std::vector<std::string> held;
  within_five_seconds([&] {
    held = descriptors_of(helper);
    return held == expected;
  });
  EXPECT_EQ(held, expected);

  // Lets the program end, and comes after the helper was inspected because the helper is expected
  // to go once the program has.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The helper is the program's child and not the test's, so its end can only be polled for.
  EXPECT_TRUE(within_five_seconds([&] { return has_ended(helper); }))
      << "the helper outlived the program by 5 s";
}

// Two outputs that name one file, however they are spelled: through links,
// "..", a hard link, or a file that neither has made yet.
TEST_F(Files, NameOneFileSeesThroughLinksAndFilesNotYetMade) {
  write("image", "x", 0644);
  write("other", "y", 0644);
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("image", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("new.map", path("dangling").c_str()), 0);
  // A hard link has its own name and no path leads from it to the other, so this pair can be
  // recognised only by the identity of the file.
  ASSERT_EQ(::link(path("image").c_str(), path("hard").c_str()), 0);
  struct Pair {
    std::string first;
    std::string second;
    bool same;
  };
  // For new.map, which does not exist, there is no file to compare, so the folder and the last
  // name must decide: sub/../new.map is the same, while sub/new.map has the same last name in
  // another folder. A path whose folder is missing matches nothing.
  const std::vector<Pair> pairs = {
      {path("image"), path("image"), true},
      {path("image"), dir_ + "/./image", true},
      {path("image"), path("link"), true},
      {path("image"), path("hard"), true},
      {path("new.map"), path("sub/../new.map"), true},
      {path("new.map"), path("dangling"), true},
      {path("image"), path("other"), false},
      {path("new.map"), path("new.bin"), false},
      {path("new.map"), path("sub/new.map"), false},
      {path("image"), path("missing/image"), false},
  };
  // Asked in both orders because the answer must not depend on which output is named first, for
  // instance when just one of them is a link.
  for (const auto& [first, second, same] : pairs) {
    EXPECT_EQ(name_one_file(first, second), same) << first << " and " << second;
    EXPECT_EQ(name_one_file(second, first), same) << second << " and " << first;
  }
  ::unlink(path("sub/new.map").c_str());
  ::rmdir(path("sub").c_str());
}

} // namespace
