// The relaunch with administrator rights on Linux, with stand-ins for pkexec
// and sudo first in PATH: shell scripts that write their arguments down and
// end with the code the test asks for. ctest gives no terminal, so the
// desktop's way (pkexec) is taken.

#include "platform/elevation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

class Relaunch : public testing::Test {
 protected:
  void SetUp() override {
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "run with a terminal: sudo would be asked";
    dir_ = fs::temp_directory_path() / ("qm-elevation-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char* tool : {"pkexec", "sudo"}) {
      std::ofstream(dir_ / tool) << "#!/bin/sh\necho \"" << tool << " $*\" > \"$QM_FAKE_OUT\"\nexit $QM_FAKE_STATUS\n";
      fs::permissions(dir_ / tool, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    setenv("QM_FAKE_OUT", (dir_ / "called").c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string called() const {
    std::ifstream in(dir_ / "called");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(Relaunch, WithoutATerminalAsksThroughPkexecAndTellsARefusal) {
  struct Case {
    const char* status;
    bool refused;
    int code;  // this run's exit code otherwise: the elevated copy's
  };
  const Case cases[] = {{"0", false, 0}, {"1", false, 1}, {"126", true, 0}, {"127", true, 0}};
  for (const Case& c : cases) {
    setenv("QM_FAKE_STATUS", c.status, 1);
    const auto result = platform::relaunch_elevated("/opt/quillmesh/quillmesh", {"--tray", "--duration", "5"});
    if (c.refused) {
      ASSERT_FALSE(result.ok()) << c.status;
      EXPECT_EQ(result.error(), "запрос прав администратора отклонён");
    } else {
      ASSERT_TRUE(result.ok()) << c.status;
      EXPECT_EQ(*result, c.code) << c.status;
    }
    EXPECT_EQ(called(), "pkexec /opt/quillmesh/quillmesh --tray --duration 5\n") << c.status;
  }
}

// In a terminal (a pseudo-terminal here, in a child process of the test) sudo
// asks; when it refuses it ends with 1 and says why itself, and this run ends
// with 1 too, as after a refused pkexec. The elevated copy's own code is
// passed on the same way.
TEST_F(Relaunch, InATerminalAsksThroughSudoAndEndsAsItEnds) {
  for (const char* status : {"0", "1", "3"}) {
    setenv("QM_FAKE_STATUS", status, 1);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(101);
      const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      if (terminal < 0 || ::dup2(terminal, STDIN_FILENO) < 0) ::_exit(102);
      const auto result = platform::relaunch_elevated("/opt/quillmesh/quillmesh", {"--tray"});
      ::_exit(result.ok() ? *result : 103);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), std::atoi(status));
    EXPECT_EQ(called(), "sudo -- /opt/quillmesh/quillmesh --tray\n") << status;
  }
}

// The import waits for its elevated copy and ends with that copy's code.
TEST_F(Relaunch, RunElevatedGivesTheCopysExitCode) {
  const struct {
    const char* status;
    std::optional<int> code;  // none: refused
  } cases[] = {{"0", 0}, {"1", 1}, {"3", 3}, {"126", std::nullopt}, {"127", std::nullopt}};
  for (const auto& c : cases) {
    setenv("QM_FAKE_STATUS", c.status, 1);
    const auto ran = platform::run_elevated("/opt/quillmesh/quillmesh", {"--import-proxifier", "/home/u/a b.ppx"});
    if (c.code) {
      ASSERT_TRUE(ran.ok()) << c.status;
      EXPECT_EQ(*ran, *c.code);
    } else {
      ASSERT_FALSE(ran.ok()) << c.status;
      EXPECT_EQ(ran.error(), "запрос прав администратора отклонён");
    }
    EXPECT_EQ(called(), "pkexec /opt/quillmesh/quillmesh --import-proxifier /home/u/a b.ppx\n") << c.status;
  }
}

}  // namespace
