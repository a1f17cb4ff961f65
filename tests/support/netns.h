/*
 * Builds two throwaway network namespaces with the `ip` tool, run through run() one step after
 * another. The constructor keeps descriptors for the thread's starting namespace and for both new
 * ones. enter_client, enter_peer and enter_home then move only the calling thread with setns.
 * Callers must check `error` before entering, because a failed step stops construction with the
 * descriptors left at -1.
 */
#pragma once
// Two network namespaces made for one test, joined by a veth pair: "client"
// 203.0.113.1 (2001:db8::1) and "peer" 203.0.113.2 (2001:db8::2). The calling
// thread moves between them; both are removed at destruction. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

// posix_spawnp is given the caller's environment, so PATH is used to find the command.
extern char** environ;

namespace netns {

inline constexpr const char* kClientAddr = "203.0.113.1";
inline constexpr const char* kPeerAddr = "203.0.113.2";
inline constexpr const char* kClientAddr6 = "2001:db8::1";
inline constexpr const char* kPeerAddr6 = "2001:db8::2";

// Runs a command without a shell; its standard output is kept when `out` is given.
inline int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child closes its copy of the read end, leaving it only the write end as stdout.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    // The parent closes its write end so that read() returns 0 once the child exits, instead of
    // waiting forever.
    close(fds[1]);
    char chunk[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], chunk, sizeof chunk)) > 0) out->append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Namespaces {
 public:
  // Names combine tag, pid and a per-process serial, so parallel test processes and several
  // instances in one process do not collide. The home descriptor is taken from /proc/thread-self
  // before any switch, because setns acts on the calling thread only.
  explicit Namespaces(const std::string& tag) {
    static std::atomic<int> serial{0};
    const std::string base = tag + std::to_string(getpid()) + "x" + std::to_string(serial++);
    client = base + "c";
    peer = base + "p";
    home_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // Order matters: both namespaces must exist before the veth pair is created, with one end
    // moved straight into peer, before addresses go onto qm0 and qm1. "nodad" skips
    // duplicate-address detection, so the IPv6 addresses are usable as soon as the links are up.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", client},
        {"ip", "netns", "add", peer},
        {"ip", "-n", client, "link", "add", "qm0", "type", "veth", "peer", "name", "qm1", "netns", peer},
        {"ip", "-n", client, "addr", "add", std::string(kClientAddr) + "/24", "dev", "qm0"},
        {"ip", "-n", peer, "addr", "add", std::string(kPeerAddr) + "/24", "dev", "qm1"},
        {"ip", "-n", client, "addr", "add", std::string(kClientAddr6) + "/64", "dev", "qm0", "nodad"},
        {"ip", "-n", peer, "addr", "add", std::string(kPeerAddr6) + "/64", "dev", "qm1", "nodad"},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", peer, "link", "set", "lo", "up"},
        {"ip", "-n", client, "link", "set", "qm0", "up"},
        {"ip", "-n", peer, "link", "set", "qm1", "up"},
    };
    for (const auto& step : steps) {
      // Construction stops at the first failing step, leaving client_fd_ and peer_fd_ at -1.
      if (run(step) != 0) {
        error = "failed: " + step[3] + " " + step[4];
        return;
      }
    }
    // `ip netns add` creates these named files, and opening them gives the descriptors setns
    // needs.
    client_fd_ = open(("/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
    peer_fd_ = open(("/run/netns/" + peer).c_str(), O_RDONLY | O_CLOEXEC);
    if (client_fd_ < 0 || peer_fd_ < 0) error = "namespace files missing";
  }

  // The thread goes back to its starting namespace before the namespaces are deleted, so it is not
  // left inside one that is being removed.
  ~Namespaces() {
    if (home_fd_ >= 0) setns(home_fd_, CLONE_NEWNET);
    for (int fd : {home_fd_, client_fd_, peer_fd_})
      if (fd >= 0) close(fd);
    run({"ip", "netns", "del", client});
    run({"ip", "netns", "del", peer});
  }

  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool enter_client() { return setns(client_fd_, CLONE_NEWNET) == 0; }
  bool enter_peer() { return setns(peer_fd_, CLONE_NEWNET) == 0; }
  bool enter_home() { return setns(home_fd_, CLONE_NEWNET) == 0; }

  std::string client, peer, error;

 private:
  int home_fd_ = -1, client_fd_ = -1, peer_fd_ = -1;
};

}  // namespace netns
