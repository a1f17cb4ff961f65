/*
 * Writes, checks and removes a file below a base folder. The folder chain is walked one component
 * at a time with openat, so each step resolves relative to an already opened folder. When an owner
 * is given, links in the chain are not followed, and newly made folders and the written file are
 * handed to that owner. Writes go to a fresh hidden name created beside the target, are synced,
 * and are then renamed over the target name. The file also reports the effective user and looks up
 * an account's ids and home.
 */
#include "platform/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "platform/linux/fd.h"

namespace platform {

namespace {

using linux_fd::Fd;

// New folders and files are readable only by their owner.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Caps retries when a random temp name already exists.
constexpr int kTempAttempts = 8;

std::string reason(int error) { return std::generic_category().message(error); }

// Why `name` in `dir` could not be opened as a folder: a link is said as such.
Failure folder_failure(int dir, const std::string& name, const std::filesystem::path& shown, int error) {
  struct stat st {};
  // The check does not follow links, so a link at the name is reported as a link, not as what it
  // points to.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(shown.string() + " — ссылка, а не папка");
    if (!S_ISDIR(st.st_mode)) return fail(shown.string() + " — не папка");
  }
  return fail(shown.string() + ": " + reason(error));
}

int open_folder(int dir, const std::string& name, bool follow) {
  // With O_NOFOLLOW, a link in place of a folder makes the open fail instead of leading elsewhere.
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// The last folder of `file`, opened; made (and given to `owner`) where
// missing when `create`. Nothing with `missing` set when a folder is not
// there and not to be made.
Result<Fd> walk(const FileBelow& file, const std::optional<FileOwner>& owner, bool create, bool& missing) {
  missing = false;
  // The base itself is always opened following links; only the folders below it are guarded.
  Fd dir(::open(file.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    const int error = errno;
    if (error == ENOENT && !create) {
      missing = true;
      return Fd();
    }
    return fail(file.base.string() + ": " + reason(error));
  }
  std::filesystem::path shown = file.base;
  // Links are followed only when no owner is given.
  const bool follow = !owner;
  for (const std::string& folder : file.folders) {
    shown /= folder;
    Fd next(open_folder(dir.get(), folder, follow));
    // Only a missing folder leads to creation. Other open errors go to folder_failure.
    if (next.get() < 0 && errno == ENOENT) {
      if (!create) {
        missing = true;
        return Fd();
      }
      // EEXIST is accepted when the folder appeared between the open and the mkdir.
      if (::mkdirat(dir.get(), folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return fail(shown.string() + ": " + reason(errno));
      next = Fd(open_folder(dir.get(), folder, follow));
      // Given away only when it is the one just made, still ours.
      struct stat st {};
      if (next.get() >= 0 && owner && ::fstat(next.get(), &st) == 0 && st.st_uid == ::geteuid() &&
          ::fchown(next.get(), owner->uid, owner->gid) != 0)
        return fail(shown.string() + ": " + reason(errno));
    }
    if (next.get() < 0) return folder_failure(dir.get(), folder, shown, errno);
    dir = std::move(next);
  }
  return dir;
}

std::string temp_name(const std::string& name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out = "." + name + ".";
  // Twelve hex digits from the low four bits of each random draw. "a.conf" becomes ".a.conf."
  // followed by those digits.
  for (int i = 0; i < 12; ++i) out.push_back(kDigits[random() & 0xF]);
  return out;
}

}  // namespace

// The effective, not the real, user id.
std::uint32_t effective_user() { return ::geteuid(); }

std::optional<UserAccount> user_account(std::uint32_t uid) {
  passwd entry {};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // An entry too large for 16384 bytes makes getpwuid_r fail, giving nullopt, as does an unknown
  // uid.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  UserAccount account;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  // A null home directory becomes an empty string.
  account.home = found->pw_dir ? found->pw_dir : "";
  return account;
}

Result<void> write_file_below(const FileBelow& file, std::string_view bytes, const std::optional<FileOwner>& owner) {
  bool missing = false;
  auto dir = walk(file, owner, true, missing);
  if (!dir) return fail(dir.error());

  // A name of our own beside the file, made here and nowhere else (O_EXCL):
  // nothing the user put there is ever written through.
  std::string temp;
  Fd out;
  // Retries only on EEXIST with a new name. Any other error fails at once.
  for (int attempt = 0; attempt < kTempAttempts && out.get() < 0; ++attempt) {
    temp = temp_name(file.name);
    out = Fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (out.get() < 0 && errno != EEXIST) return fail(reason(errno));
  }
  if (out.get() < 0) return fail(reason(EEXIST));
  // Closes and unlinks the temp file, so a failure leaves nothing beside the target.
  const auto give_up = [&](int error) -> Result<void> {
    out.reset();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return fail(reason(error));
  };
  // Ownership is set before any data is written.
  if (owner && ::fchown(out.get(), owner->uid, owner->gid) != 0) return give_up(errno);
  // Loops over short writes until every byte is out.
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Data reaches disk before the rename makes it visible under the real name.
  if (::fsync(out.get()) != 0) return give_up(errno);
  // Release hands the descriptor to close, so the Fd does not close it a second time.
  if (::close(out.release()) != 0) return give_up(errno);
  // A link of that name is replaced, not followed.
  if (::renameat(dir->get(), temp.c_str(), dir->get(), file.name.c_str()) != 0) return give_up(errno);
  (void)::fsync(dir->get());
  return {};
}

bool regular_file_below(const FileBelow& file, const std::optional<FileOwner>& owner) {
  bool missing = false;
  auto dir = walk(file, owner, false, missing);
  if (!dir || missing) return false;
  struct stat st {};
  // A link at the name, or any failure in the walk, gives false.
  return ::fstatat(dir->get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Result<void> remove_file_below(const FileBelow& file, const std::optional<FileOwner>& owner) {
  bool missing = false;
  auto dir = walk(file, owner, false, missing);
  if (!dir) return fail(dir.error());
  // A missing folder, or a missing file below, counts as already removed.
  if (missing) return {};
  if (::unlinkat(dir->get(), file.name.c_str(), 0) != 0 && errno != ENOENT) return fail(reason(errno));
  return {};
}

}  // namespace platform
