#pragma once
// Whole-file reads and writes, and the folders and files an elevated run
// keeps in places a user names.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace platform {

// The file's bytes, or the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file with `bytes` in one step, or returns the system's reason
// and leaves the old file as it was: the bytes go to a new file in the same
// folder, reach the disk, and that file takes the old one's place. The file
// is readable and writable by its owner only (Linux: mode 0600, the old
// file's owner kept; Windows: an access list naming the current user alone).
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// A folder of the program's own below `base`. `base` is taken as the system or
// the user names it (made when missing, links followed); each folder of
// `below` is made when missing and must be a real folder, not a link, owned by
// the running user, and the last one is made readable by its owner only
// (Linux: mode 0700, set on the opened folder, never through a link; Windows
// only makes the folders). The system's reason or the refusal otherwise.
Result<void> make_private_folder(const std::filesystem::path& base, const std::filesystem::path& below);

// Removes the files (and links, never their targets) directly inside such a
// folder after the same checks; its subfolders stay. A missing folder has
// nothing to remove.
Result<void> empty_private_folder(const std::filesystem::path& base, const std::filesystem::path& below);

// Creates the file when missing and makes it readable and writable by its
// owner only (Linux: mode 0600, set on the opened file); false when it is a
// link or cannot be made. Windows: true, its rights left as they are.
bool prepare_private_file(const std::filesystem::path& path);

}  // namespace platform
