#pragma once
// Files that live beside the executable (config.json, corvanel.log, ...) and
// the one way paths turn into text and back: UTF-8 on every platform.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The executable's directory joined with `name`; the bare name (relative to
// the working directory) when the executable's path cannot be read.
std::filesystem::path beside_executable(std::string_view name);

// The folder beside the executable where the elevated Windows program keeps
// what it writes and then runs or hands to another program (the update
// installer, the task definition for schtasks, the helper's run
// configuration), made by platform::make_private_folder. The installer knows
// it by this name and removes it with the program.
inline constexpr const char* kPrivateFolderName = "private";

// That folder on Windows when elevated; nothing otherwise (those callers then
// keep to the user's own folders, which only the user's programs reach).
std::optional<std::filesystem::path> admin_only_folder();

// A path as UTF-8 text (on Windows `string()` would use the ANSI code page).
std::string utf8_of(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);
