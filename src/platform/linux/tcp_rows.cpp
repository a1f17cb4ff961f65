/*
 * Snapshots the kernel's TCP tables as raw text from /proc/net/tcp and /proc/net/tcp6, together
 * with socket inode and process id pairs. The pairs come from reading the links under
 * /proc/<pid>/fd, for every process or for one. The collectors report an incomplete list only when
 * descriptors ran out. A folder that has vanished or cannot be read is passed over and still
 * counts as complete. No UDP owner table is offered here.
 */
#include "platform/tcp_rows.h"
#include "platform/linux/socket_inodes.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace platform {

namespace {

// Reads the whole file as bytes; nullopt when it cannot be opened.
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// EMFILE is the process limit and ENFILE the system-wide one.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// An empty string is rejected, so "" never passes as a number.
bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

namespace linux_fds {

// Every "socket:[inode]" link under /proc/<pid>/fd that we may read.
bool collect_socket_owners_of(std::uint32_t pid, std::vector<std::pair<std::uint64_t, std::uint32_t>>& out) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  // Gone, or not ours to read; incomplete only when descriptors ran out.
  if (fds == nullptr) return !out_of_descriptors(errno);
  while (const dirent* f = readdir(fds)) {
    if (!all_digits(f->d_name)) continue;
    const std::string link = fd_dir + "/" + f->d_name;
    char target[64];
    // Readlink adds no NUL, so the length bounds the view. A target longer than 63 bytes is cut
    // and then fails the ']' test.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!t.starts_with(kPrefix) || !t.ends_with(']')) continue;
    // For "socket:[12345]", the text between the brackets is "12345".
    const std::string digits(t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1));
    if (!all_digits(digits.c_str())) continue;
    out.emplace_back(std::strtoull(digits.c_str(), nullptr, 10), pid);
  }
  closedir(fds);
  return true;
}

bool collect_socket_owners(std::vector<std::pair<std::uint64_t, std::uint32_t>>& out) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return !out_of_descriptors(errno);
  bool complete = true;
  while (const dirent* p = readdir(proc)) {
    if (!all_digits(p->d_name)) continue;
    // A process that ended after readdir listed it still counts as complete; only a descriptor
    // shortage marks the result incomplete.
    if (!collect_socket_owners_of(static_cast<std::uint32_t>(std::strtoul(p->d_name, nullptr, 10)), out))
      complete = false;
  }
  closedir(proc);
  return complete;
}

}  // namespace linux_fds

namespace {

std::optional<TcpRowsSnapshot> tables() {
  TcpRowsSnapshot snap;
  snap.format = TcpRowsSnapshot::Format::ProcNetTcp;
  auto tcp = read_text("/proc/net/tcp");
  // A missing or empty IPv4 table fails the whole snapshot. The IPv6 table is optional.
  if (!tcp || tcp->empty()) return std::nullopt;
  snap.tcp = std::move(*tcp);
  if (auto tcp6 = read_text("/proc/net/tcp6")) snap.tcp6 = std::move(*tcp6);  // absent without IPv6
  return snap;
}

}  // namespace

std::optional<TcpRowsSnapshot> tcp_rows() {
  auto snap = tables();
  // An incomplete owner list is still returned; the completeness flag is dropped here.
  if (snap) linux_fds::collect_socket_owners(snap->socket_owners);
  return snap;
}

std::optional<TcpRowsSnapshot> tcp_rows_of(std::uint32_t pid) {
  auto snap = tables();
  if (snap) linux_fds::collect_socket_owners_of(pid, snap->socket_owners);
  return snap;
}

// The stand-in's kernel program names UDP owners; /proc is never read for them.
std::optional<std::vector<std::uint8_t>> udp_owner_table() { return std::nullopt; }

}  // namespace platform
