// The program's own folders below a folder the user names (the helper's run
// folder, the update download folder): an elevated run must never follow a
// link the user planted there, nor use or empty a folder someone else owns.

#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A uid other than the test's own. Only root may chown to it, so the cases that use it are skipped
// for other users.
constexpr uid_t kStranger = 65534;  // nobody

class PrivateFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps runs in different processes from sharing a scratch folder.
    // remove_all clears whatever an earlier run with the same pid left behind.
    dir_ = fs::temp_directory_path() / ("qm-private-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // lstat, not stat, so a link reports its own mode rather than its target's. The 07777 mask keeps
  // the permission, setuid, setgid and sticky bits and drops the file type. A missing path yields
  // 0, which matches neither 0700 nor 0755.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // A folder of mode 0755 with one file in it.
  fs::path open_folder(const std::string& name) const {
    const fs::path p = dir_ / name;
    // The chmod that follows sets 0755 whatever mode the umask gave the new folder. The file
    // inside lets a test see that nothing reached through a link was removed.
    fs::create_directories(p);
    ::chmod(p.c_str(), 0755);
    std::ofstream(p / "theirs.txt") << "keep";
    return p;
  }

  fs::path dir_;
};

// Each case arranges a fresh base and calls make_private_folder(base, below). It then expects
// either a real 0700 directory owned by the effective user, or an error holding the refusal text
// and the path base/quillmesh.
TEST_F(PrivateFolder, IsMadeOwnerOnlyAndNeverThroughALinkOrAStrangersFolder) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& base)> arrange;
    const char* below;
    // Only a fragment of the error is given, and find() looks for it, so the message may carry the
    // path and more around it.
    std::string refusal;  // empty: made
    bool needs_root = false;  // chown to another user
  };
  // All cases share one link target. Its mode is read before each call and compared after, so a
  // chmod that went through a link shows up.
  const fs::path target = open_folder("target");
  const Case cases[] = {
      {"missing: made with its parents", [](const fs::path&) {}, "quillmesh/updates", ""},
      {"there with 0755: tightened", [](const fs::path& b) { fs::create_directories(b / "quillmesh");
                                                            ::chmod((b / "quillmesh").c_str(), 0755); },
       "quillmesh", ""},
      {"the folder is a link", [&](const fs::path& b) { fs::create_directory_symlink(target, b / "quillmesh"); },
       "quillmesh", " — ссылка"},
      {"a folder above it is a link",
       [&](const fs::path& b) {
         // target/updates gets mode 0755 so that a chmod passing through the link to
         // target/updates would be seen. Once made, it stays for the later cases, which are
         // checked against it too.
         fs::create_directories(target / "updates");
         ::chmod((target / "updates").c_str(), 0755);
         fs::create_directory_symlink(target, b / "quillmesh");
       },
       "quillmesh/updates", " — ссылка"},
      {"a file in its place", [](const fs::path& b) { std::ofstream(b / "quillmesh") << "x"; }, "quillmesh",
       " — не папка"},
      {"another user's folder",
       [](const fs::path& b) {
         fs::create_directories(b / "quillmesh");
         ::chmod((b / "quillmesh").c_str(), 0755);
         // A fatal assertion inside the lambda returns only from the lambda. The failure is still
         // recorded and the case goes on.
         ASSERT_EQ(::chown((b / "quillmesh").c_str(), kStranger, kStranger), 0);
       },
       "quillmesh", " принадлежит другому пользователю", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A skipped case takes no base number.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case gets its own base, so what one arrangement leaves behind cannot affect the next.
    const fs::path base = dir_ / ("base" + std::to_string(n++));
    fs::create_directories(base);
    c.arrange(base);
    const unsigned target_mode = mode(target);
    const auto made = platform::make_private_folder(base, c.below);
    const fs::path folder = base / c.below;
    if (c.refusal.empty()) {
      ASSERT_TRUE(made.ok()) << made.error();
      // symlink_status, so a link to a directory does not pass as a directory.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
      EXPECT_EQ(mode(folder), 0700u);
      struct stat st {};
      // stat follows links, but folder was just shown to be no link, so this reads the folder's
      // own owner.
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_NE(made.error().find(c.refusal), std::string::npos) << made.error();
      // The error names base/quillmesh even when below is quillmesh/updates, because the link or
      // the file sits at that first level.
      EXPECT_NE(made.error().find((base / "quillmesh").string()), std::string::npos) << made.error();
    }
    // Whatever a link pointed to keeps its rights.
    EXPECT_EQ(mode(target), target_mode);
    // Only the link-above case creates target/updates, and no later case may change its mode.
    if (fs::exists(target / "updates")) {
      EXPECT_EQ(mode(target / "updates"), 0755u);
    }
  }
}

// The folder given as `base` is the environment's: a link there is followed,
// and only the folders below it are the program's own.
TEST_F(PrivateFolder, TheBaseItselfMayBeALink) {
  // The base is a link to a 0755 folder. The new folder is made inside the link's target, and the
  // target itself keeps 0755.
  const fs::path real = open_folder("real-cache");
  fs::create_directory_symlink(real, dir_ / "cache");
  const auto made = platform::make_private_folder(dir_ / "cache", "quillmesh");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode(real / "quillmesh"), 0700u);
  EXPECT_EQ(mode(real), 0755u);
  // An empty below would mean changing the rights of the base itself, which must be refused.
  EXPECT_FALSE(platform::make_private_folder(dir_ / "cache", "").ok()) << "never the base's own rights";
}

// Emptying removes regular files and links from the folder. It keeps subfolders with their
// contents and removes nothing through a link.
TEST_F(PrivateFolder, EmptyingRemovesFilesAndLinksButNothingThroughThem) {
  const fs::path outside = open_folder("outside");
  const fs::path base = dir_ / "cache";
  ASSERT_TRUE(platform::make_private_folder(base, "quillmesh/updates").ok());
  const fs::path folder = base / "quillmesh" / "updates";
  std::ofstream(folder / "Setup.exe") << "old installer";
  std::ofstream(folder / "Setup.exe.part") << "half";
  fs::create_directory(folder / "kept");
  std::ofstream(folder / "kept" / "inner") << "x";
  // Both links point into outside. Removing them must delete the links, not theirs.txt or the
  // outside folder.
  fs::create_symlink(outside / "theirs.txt", folder / "link-to-file");
  fs::create_directory_symlink(outside, folder / "link-to-folder");

  ASSERT_TRUE(platform::empty_private_folder(base, "quillmesh/updates").ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  // Only the subfolder remains: the two files and both links are gone.
  EXPECT_EQ(left, std::vector<std::string>{"kept"});
  EXPECT_TRUE(fs::exists(folder / "kept" / "inner"));
  EXPECT_TRUE(fs::exists(outside / "theirs.txt"));

  // Missing: nothing to do. A link or a stranger's folder: refused, untouched.
  EXPECT_TRUE(platform::empty_private_folder(dir_ / "nowhere", "quillmesh/updates").ok());
  fs::create_directories(dir_ / "linked");
  fs::create_directory_symlink(outside, dir_ / "linked" / "quillmesh");
  EXPECT_FALSE(platform::empty_private_folder(dir_ / "linked", "quillmesh").ok());
  EXPECT_TRUE(fs::exists(outside / "theirs.txt"));
  if (::geteuid() == 0) {
    // Once chowned, outside is a folder below dir_ that belongs to someone else. Only root can
    // chown, hence the geteuid check.
    ASSERT_EQ(::chown(outside.c_str(), kStranger, kStranger), 0);
    EXPECT_FALSE(platform::empty_private_folder(dir_, "outside").ok());
    EXPECT_TRUE(fs::exists(outside / "theirs.txt"));
  }
}

}  // namespace
