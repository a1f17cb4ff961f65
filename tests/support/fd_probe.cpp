// Stands in for a program that ours starts (a settings window, iptables, the
// installer, sudo): writes the descriptors it was given, one number a line,
// to $QM_FD_PROBE_DIR/fds, then stays alive until $QM_FD_PROBE_DIR/go
// appears (at most 20 s), so that a test can look at what it holds while it
// lives.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  const char* dir = std::getenv("QM_FD_PROBE_DIR");
  if (!dir) return 2;
  std::string listing;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return 3;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    listing += entry->d_name;
    listing += '\n';
  }
  ::closedir(fds);
  const std::string ready = std::string(dir) + "/fds";
  const std::string temp = ready + ".tmp";
  FILE* out = std::fopen(temp.c_str(), "w");
  if (!out) return 4;
  std::fputs(listing.c_str(), out);
  std::fclose(out);
  std::rename(temp.c_str(), ready.c_str());
  const std::string go = std::string(dir) + "/go";
  for (int i = 0; i < 2000 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
  return 0;
}
