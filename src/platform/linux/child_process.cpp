#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/linux/fd.h"

extern char** environ;

namespace platform {

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

using linux_fd::Fd;

Result<std::pair<Fd, Fd>> make_pipe() {
  std::pair<Fd, Fd> ends;
  if (!linux_fd::make_pipe(ends.first, ends.second)) return fail(reason(errno));
  return ends;
}

class LinuxPipe final : public OutputPipe {
 public:
  explicit LinuxPipe(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(reason(errno));
    }
  }

 private:
  Fd fd_;
};

std::string status_text(int status) {
  if (WIFEXITED(status)) return "код " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "сигнал " + std::to_string(WTERMSIG(status));
  return "состояние " + std::to_string(status);
}

class LinuxChild final : public ChildProcess {
 public:
  explicit LinuxChild(pid_t pid) : pid_(pid) {}
  ~LinuxChild() override {
    // A child that was never reaped would stay a zombie for the program's life.
    if (!ended_) terminate();
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  Result<std::optional<std::string>> exit_status() override {
    if (ended_) return std::optional<std::string>(status_text(status_));
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<std::string>();
    if (r < 0) return fail(reason(errno));
    ended_ = true;
    status_ = status;
    return std::optional<std::string>(status_text(status));
  }

  void terminate() override {
    // Once reaped, the id may already belong to another process.
    if (ended_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    status_ = status;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
  int status_ = 0;
};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void run_child(int output, int errors, int report, pid_t parent, const char* folder,
                            const char* path, char* const* argv) {
  const auto give_up = [report]() {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  // Killed with the thread that started it: the runtime's worker threads live
  // as long as the program, so this is the program's end.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up();
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) give_up();
  if (::dup2(null, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) give_up();
  // Every other descriptor of ours stays behind; the report pipe closes on exec.
  const int keep = report;
  for (int fd = 3; fd < keep; ++fd) ::close(fd);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0) != 0) {
    for (int fd = keep + 1; fd < 65536; ++fd) ::close(fd);
  }
  if (::chdir(folder) != 0) give_up();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  give_up();
  ::_exit(127);
}

}  // namespace

Result<StartedChild> start_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_folder) {
  auto output = make_pipe();
  if (!output) return fail(output.error());
  auto errors = make_pipe();
  if (!errors) return fail(errors.error());
  auto report = make_pipe();
  if (!report) return fail(report.error());

  // Everything the child needs is made before the fork.
  const std::string path = exe.string();
  const std::string folder = working_folder.string();
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return fail(reason(errno));
  if (pid == 0)
    run_child(output->second.get(), errors->second.get(), report->second.get(), parent, folder.c_str(),
              path.c_str(), argv.data());

  output->second.reset();
  errors->second.reset();
  report->second.reset();
  // The report pipe stays empty when exec worked (it closes on exec).
  int error = 0;
  ssize_t n;
  while ((n = ::read(report->first.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  auto child = std::make_unique<LinuxChild>(pid);
  if (n == static_cast<ssize_t>(sizeof error)) {
    (void)child->exit_status();
    child->terminate();
    return fail(reason(error));
  }
  StartedChild started;
  started.process = std::move(child);
  started.output = std::make_unique<LinuxPipe>(std::move(output->first));
  started.errors = std::make_unique<LinuxPipe>(std::move(errors->first));
  started.binding = LifeBinding::Bound;
  return started;
}

}  // namespace platform
