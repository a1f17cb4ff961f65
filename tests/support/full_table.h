#pragma once
// Takes every free descriptor of the process but `left`, until destroyed,
// so that a test can show what happens when none is left (Linux only).

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace peers {

class FullTable {
 public:
  explicit FullTable(int left = 0) {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < left && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~FullTable() {
    for (int fd : fds_) ::close(fd);
  }
  FullTable(const FullTable&) = delete;
  FullTable& operator=(const FullTable&) = delete;

 private:
  std::vector<int> fds_;
};

}  // namespace peers
