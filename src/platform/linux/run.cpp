/*
 * Starts external programs through posix_spawn in one of two ways. The first captures stdout and
 * stderr into strings and waits for the exit code. The second detaches the child, with all three
 * standard streams on /dev/null, and a background thread reaps it. Both paths fill a file-actions
 * set and hand it to spawn, which closes every descriptor from 3 up in the child and always
 * destroys the actions. The captured path must drop its own pipe write ends before draining, and
 * waits for the child only after both pipes reach end of file. The file also finds tools along
 * PATH, converts code-page bytes to UTF-8 through iconv, and names a temp folder.
 */
#include "platform/run.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/linux/fd.h"

// The parent's environment, passed unchanged to every spawned child.
extern char** environ;

namespace platform {

namespace {

using linux_fd::Fd;
using linux_fd::make_pipe;

// Turns an errno value into text for the failures returned here.
std::string reason(int error) { return std::generic_category().message(error); }

// The returned pointers point into `program` and `args`, so both must outlive the vector. `args`
// is non-const because data() on a non-const string yields the char* that argv needs.
std::vector<char*> argv_of(const std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads both pipes until both are closed.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are watched together, so a child that fills stderr while we wait on stdout cannot
  // stall.
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  // Counts the pipes still open. A finished one gets fd -1, which poll ignores and the loop below
  // skips.
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    // Poll waits with no timeout. Any error other than EINTR ends the drain with whatever has been
    // gathered so far.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hung-up pipe also sets revents, so its read returns 0 and the pipe is dropped.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Returns the exit status, or 128 plus the signal number for a killed child (SIGKILL, 9, gives
// 137), or -1 when waitpid fails for a reason other than EINTR.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// posix_spawn of `program` with `args` and the prepared file actions, which
// it then releases; 0 or the error number. The child keeps 0-2 only: sockets
// opened without close-on-exec (Asio's are) would otherwise hold the relay's
// port and our connections for as long as it lives.
int spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
          posix_spawn_file_actions_t& actions, pid_t& pid) {
  const std::string path = program.string();
  std::vector<std::string> arg_copy = args;
  auto argv = argv_of(path, arg_copy);
  // If closefrom cannot be added, the program is never spawned and that error number is returned.
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  // The actions are destroyed on every path, so callers must not destroy them again.
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

Result<ProgramOutput> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Fd out_read, out_write, err_read, err_write;
  // Fails with the errno text when either pipe cannot be made.
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return fail(reason(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin comes from /dev/null, so the child cannot block reading from ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The write ends land on 1 and 2. Their original descriptors are 3 or above, so the closefrom in
  // spawn shuts them in the child.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  pid_t pid = -1;
  const int rc = spawn(program, args, actions, pid);
  // Our copies of the writing ends must go, or the reads never end.
  out_write.reset();
  err_write.reset();
  // On a spawn failure, the read ends close along with their Fd objects.
  if (rc != 0) return fail(reason(rc));
  ProgramOutput result;
  // The pipes are drained before waiting. A child blocked on a full pipe would otherwise never
  // exit.
  drain(out_read.get(), err_read.get(), result.out, result.err);
  result.exit_code = wait_exit(pid);
  return result;
}

Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = spawn(program, args, actions, pid);
  if (rc != 0) return fail(reason(rc));
  // Nobody waits for it here; a small thread reaps it when it ends.
  std::thread([pid] { wait_exit(pid); }).detach();
  return {};
}

// Returns the first regular, executable file named `name` in PATH order. For example,
// "/opt/x:bin:/usr/bin" skips "bin" and tries /opt/x/name, then /usr/bin/name.
std::optional<std::filesystem::path> system_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  // Used only when PATH is unset; an empty PATH yields nothing.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // The last entry has no colon, so taking it empties the remainder and ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Only absolute folders: an empty or relative entry would mean the current one.
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st{};
    // Stat follows links, so a link to an executable regular file also qualifies.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Tool output is taken as UTF-8 on this platform.
std::uint32_t tool_output_code_page() { return kUtf8CodePage; }

std::optional<std::string> decode_code_page(std::string_view bytes, std::uint32_t code_page) {
  // Any other code page is named to iconv as "CP" plus its number; 1251 becomes "CP1251". An
  // encoding iconv does not know makes the open fail and yields nullopt.
  const std::string from = code_page == kUtf8CodePage ? "UTF-8" : "CP" + std::to_string(code_page);
  const iconv_t converter = ::iconv_open("UTF-8", from.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  std::string out(in.size() * 4 + 4, '\0');  // a byte becomes at most four
  char* in_at = in.data();
  std::size_t in_left = in.size();
  char* out_at = out.data();
  std::size_t out_left = out.size();
  // A single conversion call covers the whole input.
  const std::size_t done = ::iconv(converter, &in_at, &in_left, &out_at, &out_left);
  ::iconv_close(converter);
  // One invalid or truncated sequence rejects the whole input rather than returning part of it.
  if (done == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  // Trims the unused tail of the output buffer.
  out.resize(out.size() - out_left);
  return out;
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp whenever the standard lookup reports an error.
  return ec ? std::filesystem::path("/tmp") : folder;
}

}  // namespace platform
