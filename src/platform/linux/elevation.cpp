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
  // The elevated copy opens what it needs itself; it inherits 0-2 only.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  pid_t pid = 0;
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnp(&pid, tool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(kRefused);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (!WIFEXITED(status)) return 1;
  const int code = WEXITSTATUS(status);
  if (!terminal && (code == kPkexecDismissed || code == kPkexecNotAuthorized)) return fail(kRefused);
  // sudo ends with 1 when it refuses and says why itself; the elevated copy
  // ends with 1 after an error it has shown. Either way this run failed too.
  return code;
}

}  // namespace

Result<int> relaunch_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  return run_through_tool(exe, args);
}

Result<int> run_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  return run_through_tool(exe, args);
}

}  // namespace platform
