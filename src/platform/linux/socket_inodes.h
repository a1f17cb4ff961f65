#pragma once
// Shared by the TCP table and the socket owner lookup: which process holds
// which socket inode, from the links under /proc/<pid>/fd (a walk of the file
// system; never on the packet path).

#include <cstdint>
#include <utility>
#include <vector>

namespace platform::linux_fds {

// Appends (socket inode, process id) for every socket link we may read;
// false when a folder could not be opened for lack of descriptors, so that
// the list is incomplete.
bool collect_socket_owners(std::vector<std::pair<std::uint64_t, std::uint32_t>>& out);

// The same for one process.
bool collect_socket_owners_of(std::uint32_t pid, std::vector<std::pair<std::uint64_t, std::uint32_t>>& out);

}  // namespace platform::linux_fds
