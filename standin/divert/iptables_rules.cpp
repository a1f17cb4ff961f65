/*
 * Adds, deletes and lists tagged mangle-table rules by running iptables, ip6tables and their -save
 * tools as child processes inside a chosen network namespace. add_rule and delete_rule put the
 * lock wait, table and verb before the rule's own arguments. tagged_rules captures each family's
 * save output and keeps only "-A" lines whose comment carries the tag prefix and a queue number.
 * run_program does the fork, namespace entry, descriptor redirection and exit-status check for all
 * of them.
 */
#include "iptables_rules.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace standin {

namespace {

constexpr std::string_view kTagPrefix = "quillmesh-divert-";

// Full path of an administration tool: the sbin folders first (often missing
// from PATH), then PATH. Empty when there is none.
std::string find_tool(const std::string& name) {
  std::vector<std::string> dirs{"/usr/sbin", "/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // An empty PATH entry, from a leading or doubled colon, is skipped rather than read as the
      // current folder; "a::b" yields "a" and "b".
      if (colon != 0) dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : dirs) {
    std::string full = dir + "/" + name;
    // The first executable match wins, so a tool in the sbin folders shadows one of the same name
    // on PATH.
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// Runs `tool`, found in the administration folders, as run_program does.
bool run(const std::string& tool, const std::vector<std::string>& args, int netns_fd, std::string* out) {
  const std::string path = find_tool(tool);
  return !path.empty() && run_program(path, args, netns_fd, out);
}

const char* tool_of(Family family) { return family == Family::V4 ? "iptables" : "ip6tables"; }

bool change(int netns_fd, const Rule& rule, const char* verb) {
  // -w: wait for the tables lock (bounded) instead of failing when another
  // program changes rules at the same moment.
  std::vector<std::string> args{"-w", "10", "-t", "mangle", verb};
  args.insert(args.end(), rule.args.begin(), rule.args.end());
  return run(tool_of(rule.family), args, netns_fd, nullptr);
}

}  // namespace

bool run_program(const std::string& path, const std::vector<std::string>& args, int netns_fd, std::string* out) {
  // argv[0] is only the file name, while execv gets the full path.
  std::vector<std::string> argv_text{std::filesystem::path(path).filename().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // The pipe exists only when output is wanted; dup2 in the child gives the copy on stdout no
  // close-on-exec flag.
  if (out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // fork rather than posix_spawn: the child must enter the handle's network
  // namespace, which may not be the calling thread's. Only system calls follow.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit codes 126 (namespace not entered) and 127 (exec failed) are both nonzero, so the caller
    // sees false.
    if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      if (!out) ::dup2(null_fd, STDOUT_FILENO);
    }
    if (out) ::dup2(pipe_fds[1], STDOUT_FILENO);
    // The host program's sockets (its relay's port, its queue's netlink
    // socket) must not live on in iptables.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      // Fallback when close_range is unavailable; descriptors at 65536 or above stay open.
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  // The parent must drop its write end, or the read loop below would never see end of file.
  if (out) ::close(pipe_fds[1]);
  if (pid < 0) {
    if (out) ::close(pipe_fds[0]);
    return false;
  }
  if (out) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (n > 0) {
        out->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string tag(int queue) { return std::string(kTagPrefix) + std::to_string(queue); }

std::optional<TaggedRule> parse_saved_line(Family family, std::string_view line) {
  // Quoted arguments are refused because the split below is on whitespace only and cannot keep a
  // quoted value whole.
  if (!line.starts_with("-A ") || line.find('"') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> tokens;
  // Starting at 3 drops "-A ", so the tokens begin with the chain name.
  std::size_t at = 3;
  while (at < line.size()) {
    const auto end = line.find_first_of(" \t\r", at);
    const auto token = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!token.empty()) tokens.emplace_back(token);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // "-A PREROUTING -m comment --comment quillmesh-divert-7 -j NFQUEUE" gives queue 7. A malformed
  // first tag such as "quillmesh-divert-7x" ends the search with nothing, and later comments are
  // not tried.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] != "--comment" || !tokens[i + 1].starts_with(kTagPrefix)) continue;
    const std::string_view digits = std::string_view(tokens[i + 1]).substr(kTagPrefix.size());
    int queue = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), queue);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || queue < 0 ||
        queue > 65535)
      return std::nullopt;
    // The comment stays among the arguments, so passing this rule to delete_rule names the same
    // rule.
    return TaggedRule{queue, Rule{family, std::move(tokens)}};
  }
  return std::nullopt;
}

std::vector<TaggedRule> tagged_rules(int netns_fd) {
  std::vector<TaggedRule> found;
  for (const Family family : {Family::V4, Family::V6}) {
    std::string saved;
    const std::string tool = family == Family::V4 ? "iptables-save" : "ip6tables-save";
    // A family whose save tool is missing or fails adds no rules, and no error is reported.
    if (!run(tool, {"-t", "mangle"}, netns_fd, &saved)) continue;
    std::string_view rest(saved);
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      if (auto rule = parse_saved_line(family, rest.substr(0, nl))) found.push_back(std::move(*rule));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return found;
}

bool add_rule(int netns_fd, const Rule& rule) { return change(netns_fd, rule, "-A"); }

bool delete_rule(int netns_fd, const Rule& rule) { return change(netns_fd, rule, "-D"); }

}  // namespace standin
