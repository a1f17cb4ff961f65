#pragma once
// The desktop user behind an elevated run, and a file of that user's own made
// by root in the user's home (Linux: the XDG autostart entry). Nothing here
// follows a link the user made: below the starting folder every name is
// opened without following links, and the user's ownership is given on the
// open descriptor. Windows has neither: there the calls answer nothing or
// fail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace platform {

struct UserAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::filesystem::path home;
  bool operator==(const UserAccount&) const = default;
};

// This process's effective user id (Windows: 0).
std::uint32_t effective_user();

// The password database's entry for `uid`; nothing when there is none.
std::optional<UserAccount> user_account(std::uint32_t uid);

// A file reached from `base` (opened as it stands: it comes from the
// password database or from the user's own environment) through `folders`,
// each one name, then `name`.
struct FileBelow {
  std::filesystem::path base;
  std::vector<std::string> folders;
  std::string name;
  // The whole path, for messages.
  std::filesystem::path path() const {
    std::filesystem::path p = base;
    for (const std::string& folder : folders) p /= folder;
    return p / name;
  }
  bool operator==(const FileBelow&) const = default;
};

struct FileOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const FileOwner&) const = default;
};

// Replaces the file with `bytes` in one step (a new file beside it takes its
// place; a link of that name is replaced, never followed), mode 0600.
// Missing folders are made with mode 0700. With an `owner` (a file made for
// another user) the folders are opened without following links, and what is
// made here is given to `owner`; without one links are followed as usual.
Result<void> write_file_below(const FileBelow& file, std::string_view bytes, const std::optional<FileOwner>& owner);

// True when the file is there and a regular file, not a link; links in the
// folders are followed only without an `owner`.
bool regular_file_below(const FileBelow& file, const std::optional<FileOwner>& owner);

// Removes the file when it is there (a link of that name itself); a missing
// folder or file counts as removed.
Result<void> remove_file_below(const FileBelow& file, const std::optional<FileOwner>& owner);

}  // namespace platform
