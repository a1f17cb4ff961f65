/*
 * Finds the running executable through /proc/self/exe and the user's settings folder:
 * XDG_CONFIG_HOME when it is set and non-empty, otherwise HOME/.config, otherwise nothing.
 */
#include "platform/paths.h"

#include "platform/environment.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

std::optional<std::filesystem::path> user_settings_folder() {
  if (auto xdg = environment_value("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  // For example, HOME=/home/u gives /home/u/.config.
  if (auto home = environment_value("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

}  // namespace platform
