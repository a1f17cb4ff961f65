/*
 * Coordinates use of a configuration file through flock locks on the folder that holds it. Shared
 * holders mark the file as in use, and an exclusive taker succeeds only when no other lock is
 * held. Each lock lasts as long as the descriptor that the returned ConfigUse keeps through a
 * shared pointer.
 */
#include "platform/config_use.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/fd.h"

namespace platform {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(50);

// The folder is what stays: the file itself is replaced by a rename at every save.
int open_folder(const std::filesystem::path& config_file) {
  const auto folder = config_file.has_parent_path() ? config_file.parent_path() : std::filesystem::path(".");
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The lock goes with the descriptor.
std::shared_ptr<void> holding(int fd) { return std::make_shared<linux_fd::Fd>(fd); }

}  // namespace

ConfigUse mark_config_in_use(const std::filesystem::path& config_file, std::chrono::milliseconds limit) {
  const int fd = open_folder(config_file);
  if (fd < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Only a lock held elsewhere (EWOULDBLOCK) is waited out; any other error or a passed deadline
    // gives an empty ConfigUse. For example, a 200 ms limit allows about four 50 ms retries.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return {};
    }
    std::this_thread::sleep_for(kRetry);
  }
  return {holding(fd)};
}

std::optional<ConfigUse> take_config_alone(const std::filesystem::path& config_file) {
  const int fd = open_folder(config_file);
  if (fd < 0) return ConfigUse{};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ConfigUse{holding(fd)};
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    // nullopt means another process holds a lock; an empty ConfigUse means the lock failed for
    // another reason.
    if (error == EWOULDBLOCK) return std::nullopt;
    return ConfigUse{};
  }
}

}  // namespace platform
