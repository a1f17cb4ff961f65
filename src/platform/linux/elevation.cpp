#include "platform/elevation.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {

namespace {

constexpr const char* kRefused = "запрос прав администратора отклонён";
// pkexec's own codes: the dialog was dismissed, or the user is not allowed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

}  // namespace

bool is_elevated() { return geteuid() == 0; }

namespace {

// In a terminal, sudo asks there. Without one (started from a desktop menu),
// pkexec asks through the desktop's polkit dialog; the program's polkit
// action lets it keep DISPLAY and XAUTHORITY, so the window opens on the same
// screen. Either tool runs the elevated copy as its child: we wait for it, so
// that a refusal can be told apart; the copy's exit code comes back.
Result<int> run_through_tool(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  const char* tool = terminal ? "sudo" : "pkexec";
  std::vector<std::string> argv_text{tool};
  if (terminal) argv_text.push_back("--");
  argv_text.push_back(exe.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool, nullptr, nullptr, argv.data(), environ) != 0) return fail(kRefused);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  const int code = WEXITSTATUS(status);
  if (!terminal && (code == kPkexecDismissed || code == kPkexecNotAuthorized)) return fail(kRefused);
  return code;
}

}  // namespace

Result<void> relaunch_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto ran = run_through_tool(exe, args);
  if (!ran) return fail(ran.error());
  return {};
}

Result<int> run_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  return run_through_tool(exe, args);
}

}  // namespace platform
