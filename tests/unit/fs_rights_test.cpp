/*
 * Exercises the POSIX side of platform/fs.h inside a fresh temporary directory per test.
 * make_private_folder creates or re-tightens a folder to mode 0700 and refuses a symlink or a
 * folder owned by another user. restrict_file creates or tightens a file to 0600 and refuses a
 * symlink or a name with a second hard link. HeldFile::open reads a file no other user may write,
 * rewinds it, and refuses links and missing files. Error texts are matched by substrings, so
 * rewording them breaks these tests.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// The Linux side of what the elevated program keeps, runs or hands on: its
// folders and files are its own and nobody else's, links in their place are
// refused, and a held file is read as it was checked.

namespace {

namespace fs = std::filesystem;

class FsRights : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array.
    char pattern[] = "/tmp/qm-fs-rights-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  unsigned mode(const fs::path& p) const {
    // lstat reads a link's own mode rather than its target's; the 07777 mask keeps permission,
    // setuid, setgid and sticky bits and drops the file type.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  void write(const fs::path& p, const std::string& text) const { std::ofstream(p, std::ios::binary) << text; }
  fs::path dir_;
};

TEST_F(FsRights, PrivateFolderIsTheUsersAloneAndNeverALink) {
  const fs::path folder = dir_ / "a" / "b" / "private";
  // The parents a and b do not exist yet, so this also checks that they are created.
  ASSERT_TRUE(platform::make_private_folder(dir_ / "a" / "b", "private").ok());
  EXPECT_EQ(mode(folder), 0700u);

  // Opening the folder to 0777 shows that an existing folder is tightened, not just accepted.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(platform::make_private_folder(dir_ / "a" / "b", "private").ok());
  EXPECT_EQ(mode(folder), 0700u) << "an existing folder is made private again";

  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_ / "link");
  const auto link = platform::make_private_folder(dir_, "link");
  ASSERT_FALSE(link.ok());
  EXPECT_NE(link.error().find("ссылка"), std::string::npos) << link.error();

  // Changing a folder's owner needs root, so for other users the rest of this test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const fs::path foreign = dir_ / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const auto theirs = platform::make_private_folder(dir_, "foreign");
  ASSERT_FALSE(theirs.ok());
  EXPECT_NE(theirs.error().find("другому пользователю"), std::string::npos) << theirs.error();
}

TEST_F(FsRights, KeptFilesAreReadableByTheirOwnerOnly) {
  const fs::path log = dir_ / "corvanel.log";
  ASSERT_TRUE(platform::restrict_file(log, platform::UserRead::No).ok());
  EXPECT_TRUE(fs::is_regular_file(log)) << "made when missing";
  EXPECT_EQ(mode(log), 0600u);

  const fs::path config = dir_ / "config.json";
  write(config, "{}");
  // Mode 0644, so group and others must both lose read.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(platform::restrict_file(config, platform::UserRead::Yes).ok());
  EXPECT_EQ(mode(config), 0600u);

  // A link or a second name would hand the rights change to another file.
  const fs::path target = dir_ / "target";
  write(target, "x");
  fs::permissions(target, fs::perms::all);
  fs::create_symlink(target, dir_ / "symlink.log");
  EXPECT_FALSE(platform::restrict_file(dir_ / "symlink.log", platform::UserRead::No).ok());
  fs::create_hard_link(target, dir_ / "hardlink.log");
  EXPECT_FALSE(platform::restrict_file(dir_ / "hardlink.log", platform::UserRead::No).ok());
  // Both refusals leave target at 0777, so neither call changed the file the link or second name
  // leads to.
  EXPECT_EQ(mode(target), 0777u) << "the other file keeps its rights";
}

TEST_F(FsRights, HeldFileReadsWhatWasCheckedAndRefusesWhatOthersMayChange) {
  const fs::path file = dir_ / "Setup.exe";
  write(file, "installer bytes");
  auto held = platform::HeldFile::open(file);
  ASSERT_TRUE(held.ok()) << held.error();
  char buffer[64];
  auto n = held->read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "installer bytes");
  ASSERT_TRUE(held->rewind().ok());
  // After rewind, a 9-byte read gets all 9 bytes, reading from the start again.
  EXPECT_EQ(*held->read(buffer, 9), 9u);
  EXPECT_EQ(held->path(), file);

  fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
  const auto group_writable = platform::HeldFile::open(file);
  ASSERT_FALSE(group_writable.ok());
  EXPECT_NE(group_writable.error().find("другие пользователи"), std::string::npos);

  fs::permissions(file, fs::perms::group_write, fs::perm_options::remove);
  fs::create_symlink(file, dir_ / "link.exe");
  EXPECT_FALSE(platform::HeldFile::open(dir_ / "link.exe").ok());
  EXPECT_FALSE(platform::HeldFile::open(dir_ / "missing.exe").ok());
}

}  // namespace
