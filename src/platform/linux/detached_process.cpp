/*
 * Starts a program in a new session without waiting for it or keeping its process id, passing on
 * this process's environment.
 */
#include "platform/detached_process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <system_error>

extern char** environ;

namespace platform {

Result<void> start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A session of its own, so that it outlives the window's process group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so exe must name the file itself. Only the spawn's own error
  // is reported, never the program's later exit.
  const int error = posix_spawn(&pid, argv_text[0].c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return fail(std::generic_category().message(error));
  return {};
}

}  // namespace platform
