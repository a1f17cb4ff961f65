/*
 * Builds paths next to the running executable and converts paths to and from UTF-8 through
 * std::u8string, so text passes both ways without the platform's narrow encoding.
 */
#include "paths.h"

#include "platform/elevation.h"
#include "platform/paths.h"

std::filesystem::path beside_executable(std::string_view name) {
  auto exe = platform::executable_path();
  if (!exe) return path_from_utf8(name);
  return exe->parent_path() / path_from_utf8(name);
}

std::optional<std::filesystem::path> admin_only_folder() {
#ifdef _WIN32
  if (!platform::is_elevated()) return std::nullopt;
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path() / kPrivateFolderName;
#else
  return std::nullopt;
#endif
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  // The char8_t units are copied one for one into char, with no re-encoding.
  return std::string(s.begin(), s.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
