/*
 * Raises and reports the open-file limit, and holds a reserve of descriptors on /dev/null that
 * callers can release and take back.
 */
#include "platform/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace platform {

namespace {

// The kernel's ceiling for any process's open-file limit.
rlim_t kernel_nr_open() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (!(in >> value)) return 0;
  return static_cast<rlim_t>(value);
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Only a process allowed to raise its hard limit (root) gets this far.
  if (const rlim_t nr_open = kernel_nr_open(); nr_open > limit.rlim_max) {
    const rlimit wanted{nr_open, nr_open};
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  }
  // Reached when nr_open is unreadable (0), not above the hard limit, or the raise was refused;
  // the soft limit is then lifted to the hard one.
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  // An unreadable or unlimited limit is reported as 1048576.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1048576;
  return limit.rlim_cur;
}

SpareDescriptors::SpareDescriptors(int count) : count_(count) { retake(); }

SpareDescriptors::~SpareDescriptors() { release(); }

void SpareDescriptors::release() {
  for (int fd : held_) ::close(fd);
  held_.clear();
}

// Reopens only the missing descriptors up to count_; on the first failed open it returns false and
// keeps those already held.
bool SpareDescriptors::retake() {
  while (static_cast<int>(held_.size()) < count_) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    held_.push_back(fd);
  }
  return true;
}

}  // namespace platform
