// SPDX-License-Identifier: MIT
#include "file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using skarn_elf::ElfError;
using skarn_elf_cli::read_file;
using skarn_elf_cli::replace_file;

class Files : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "skarn-elf-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& name : entries())
      ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }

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

  void write(const std::string& name, const std::string& text, mode_t mode) const {
    std::ofstream(path(name), std::ios::binary) << text;
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }

  [[nodiscard]] std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  [[nodiscard]] mode_t mode(const std::string& name) const {
    struct stat status{};
    EXPECT_EQ(::stat(path(name).c_str(), &status), 0);
    return status.st_mode & 07777;
  }

  std::string dir_;
};

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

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
  ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  ASSERT_TRUE(replace_file(path("link"), bytes("new"), 0600).has_value());
  struct stat status{};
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
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto replaced = replace_file(path("image"), std::vector<std::uint8_t>(100000, 7), 0644);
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
  const auto onto_dir = replace_file(path("sub"), bytes("x"), 0644);
  ::rmdir(path("sub").c_str());
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(errno_of(onto_dir.error()), EISDIR);
  EXPECT_TRUE(entries().empty());
}

TEST_F(Files, ReadGivesEveryByteAndTheMode) {
  std::string text(200000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(i * 7);
  write("image", text, 0604);
  const auto read = read_file(path("image"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, bytes(text));
  EXPECT_EQ(read->mode, 0604U);
}

TEST_F(Files, ReadRefusesAMissingFileAndADirectory) {
  const auto missing = read_file(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errno_of(missing.error()), ENOENT);
  EXPECT_EQ(doing(missing.error()), "cannot open");
  const auto directory = read_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(errno_of(directory.error()), EISDIR);
  EXPECT_EQ(doing(directory.error()), "cannot read");
}

} // namespace
