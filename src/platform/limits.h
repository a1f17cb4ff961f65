#pragma once
// Process limits the relay runs into: how many descriptors it may open, and
// a few held back for a full table.

#include <cstdint>
#include <vector>

namespace platform {

// Linux: raises the open-file limit as far as allowed: soft and hard to the
// kernel's fs.nr_open where the process may raise its hard limit (root), else
// the soft limit to the hard one. Windows: nothing (no such limit). Failure
// is ignored.
void raise_open_file_limit();

// Linux: the soft limit of open files. Windows: the sockets the relay allows
// itself, a number no desktop reaches before the machine's own ports and
// memory run out.
std::uint64_t open_file_limit();

// Descriptors held back for a full table: released right before something
// that must open one (refusing a waiting connection, a health check), taken
// again after. Windows: nothing to hold.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(int count);
  ~SpareDescriptors();
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

  void release();
  // Takes them again; false when not all of them could be taken (the table
  // is full).
  bool retake();

 private:
  int count_;
  std::vector<int> held_;
};

}  // namespace platform
