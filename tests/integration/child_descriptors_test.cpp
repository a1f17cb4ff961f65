// Every way the program starts another program on Linux hands the child
// descriptors 0-2 and nothing else of ours. The parent holds a listening
// socket opened as Asio opens the relay's (without close-on-exec); while the
// child lives, the port must be free to take again, as a restarted relay
// would, and the child's own list of descriptors must be 0, 1, 2.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iptables_rules.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at a port the kernel picks, without
// close-on-exec; -1 on failure.
int listen_inheritable(std::uint16_t port, std::uint16_t* chosen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  if (chosen) *chosen = ntohs(address.sin_port);
  return fd;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<int> descriptors(const std::string& listing) {
  std::vector<int> fds;
  std::istringstream lines(listing);
  for (int fd; lines >> fd;) fds.push_back(fd);
  std::sort(fds.begin(), fds.end());
  return fds;
}

class ChildDescriptors : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-child-fds-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The elevation tools, found first on PATH, are the probe too.
    for (const char* tool : {"pkexec", "sudo"}) fs::create_symlink(FD_PROBE, dir_ / "bin" / tool);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("QM_FD_PROBE_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(ChildDescriptors, NoStartPathHandsOnTheRelaysPort) {
  const fs::path probe = FD_PROBE;
  struct Case {
    const char* what;
    // Starts the probe; returns what to wait for (blocking starts run aside).
    std::function<std::future<void>(const fs::path& folder)> start;
  };
  std::optional<platform::StartedChild> helper;
  const Case cases[] = {
      {"the VLESS helper (start_child)",
       [&](const fs::path& folder) {
         auto started = platform::start_child(probe, {}, folder);
         EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
         if (started.ok()) helper = std::move(*started);
         return std::async(std::launch::deferred, [] {});
       }},
      {"a tool with its output read (run_captured)",
       [&](const fs::path&) {
         return std::async(std::launch::async, [&] { EXPECT_TRUE(platform::run_captured(probe, {}).ok()); });
       }},
      {"a program left to run (start_detached)",
       [&](const fs::path&) {
         EXPECT_TRUE(platform::start_detached(probe, {}).ok());
         return std::async(std::launch::deferred, [] {});
       }},
      {"the elevated copy (pkexec or sudo)",
       [&](const fs::path&) {
         return std::async(std::launch::async,
                           [&] { EXPECT_TRUE(platform::relaunch_elevated("/opt/quillmesh/quillmesh", {}).ok()); });
       }},
      {"iptables of the packet stand-in",
       [&](const fs::path&) {
         return std::async(std::launch::async, [&] {
           std::string out;
           EXPECT_TRUE(standin::run_program(probe.string(), {}, -1, &out));
         });
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / std::to_string(n++);
    fs::create_directories(folder);
    ::setenv("QM_FD_PROBE_DIR", folder.c_str(), 1);
    std::uint16_t port = 0;
    int listener = listen_inheritable(0, &port);
    ASSERT_GE(listener, 0);

    auto finished = c.start(folder);
    for (int i = 0; i < 1000 && !fs::exists(folder / "fds"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(folder / "fds")) << "the child never ran";

    EXPECT_EQ(descriptors(read_text(folder / "fds")), (std::vector<int>{0, 1, 2}));
    // The port is free again while the child still runs.
    ::close(listener);
    listener = listen_inheritable(port, nullptr);
    EXPECT_GE(listener, 0) << "port " << port << " is still held by the child";
    if (listener >= 0) ::close(listener);

    std::ofstream(folder / "go") << "";
    finished.wait();
    if (helper) {
      for (int i = 0; i < 500; ++i) {
        auto status = helper->process->exit_status();
        if (!status || status->has_value()) break;
        std::this_thread::sleep_for(10ms);
      }
      helper.reset();
    }
  }
}

}  // namespace
