#pragma once
// Files that live beside the executable (config.json, corvanel.log, ...) and
// the one way paths turn into text and back: UTF-8 on every platform.

#include <filesystem>
#include <string>
#include <string_view>

// The executable's directory joined with `name`; the bare name (relative to
// the working directory) when the executable's path cannot be read.
std::filesystem::path beside_executable(std::string_view name);

// A path as UTF-8 text (on Windows `string()` would use the ANSI code page).
std::string utf8_of(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);
