/*
 * Reads a process's executable path from its /proc exe link; gives nothing when the link cannot be
 * read.
 */
#include "platform/process_info.h"

#include <unistd.h>

#include <string>

namespace platform {

std::optional<std::string> process_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(512, '\0');
  for (;;) {
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    // A result that fills the whole buffer may have been cut, so the buffer grows 512, 1024, and
    // so on, and the lookup gives up once 65536 bytes are filled.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);  // readlink cuts silently: grow until it fits
  }
}

}  // namespace platform
