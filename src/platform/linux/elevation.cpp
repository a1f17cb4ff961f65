#include "platform/elevation.h"

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace platform {

bool is_elevated() { return geteuid() == 0; }

// The nearest thing to "runas" here: sudo without a prompt, since the program
// may have no terminal. The child goes on by itself; we do not wait for it.
Result<void> relaunch_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{"sudo", "-n", "--", exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sudo", nullptr, nullptr, argv.data(), environ) != 0)
    return fail("запрос прав администратора отклонён");
  return {};
}

}  // namespace platform
