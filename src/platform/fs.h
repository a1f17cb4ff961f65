#pragma once
// Whole-file reads and writes, and the rights on what the elevated program
// keeps, runs or hands to another program: nothing an unelevated program can
// write is ever trusted by it. Folders and files a run keeps in places a user
// names are never reached through a link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

namespace platform {

// The file's bytes, or the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file with `bytes` in one step, or returns the system's reason
// and leaves the old file as it was: the bytes go to a new file in the same
// folder, reach the disk, and that file takes the old one's place. Linux:
// mode 0600, the old file's owner kept. Windows, elevated: owned by the
// Administrators group, full access for SYSTEM and Administrators, reading
// for the current user, nothing for anyone else; without elevation an access
// list naming the current user alone.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// A folder of the program's own below `base`. `base` is taken as the system or
// the user names it (made when missing, links followed); each folder of
// `below` is made when missing and must be a real folder, not a link (Linux:
// owned by the running user). Linux: the last one is for its owner alone,
// mode 0700, set on the opened folder, never through a link. Windows,
// elevated: only SYSTEM and the Administrators group may touch each of them
// or what is made inside (owner Administrators, nothing inherited from
// above), also when it was there already; without elevation their rights are
// left as Windows gives them (the user's own profile). The system's reason or the refusal otherwise.
Result<void> make_private_folder(const std::filesystem::path& base, const std::filesystem::path& below);

// Removes the files (and links, never their targets) directly inside such a
// folder after the same checks; its subfolders stay. A missing folder has
// nothing to remove.
Result<void> empty_private_folder(const std::filesystem::path& base, const std::filesystem::path& below);

// Whether the current user may still read a file the elevated program keeps.
enum class UserRead { No, Yes };

// Sets the rights of a file the elevated program keeps beside itself
// (config.json, the log), creating it empty when missing. Windows, elevated:
// owned by the Administrators group, full access for SYSTEM and
// Administrators, reading for the current user with UserRead::Yes, nothing
// else, nothing inherited; without elevation nothing changes. Linux: mode
// 0600. A link, or a file with a second name, is refused.
Result<void> restrict_file(const std::filesystem::path& path, UserRead user);

// A file held open for reading from a check until its use. While it is held
// nobody can write, rename or delete it (Windows: no write or delete sharing,
// and opening fails while someone else has it open for writing or
// deleting); on Linux it must be the running user's own and writable by
// nobody else. A link is refused.
class HeldFile {
 public:
  static Result<HeldFile> open(const std::filesystem::path& path);
  HeldFile(HeldFile&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
  HeldFile& operator=(HeldFile&& other) noexcept {
    if (this != &other) {
      close();
      path_ = std::move(other.path_);
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { close(); }

  const std::filesystem::path& path() const { return path_; }
  // Reads on from the current position: the bytes read (0 at the end), or the system's reason.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // Back to the first byte.
  Result<void> rewind();

 private:
  HeldFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void close();
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

}  // namespace platform
