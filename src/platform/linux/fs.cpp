#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/linux/fd.h"

namespace platform {

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

std::string link_refused(const std::filesystem::path& path) {
  return path.string() + ": на этом месте ссылка, а не сам файл или папка";
}

using linux_fd::Fd;

// Why `name` inside `dir` could not be opened as a folder: a link and a file
// are named as such, anything else is the system's reason.
std::string refusal(int dir, const char* name, const std::filesystem::path& shown, int error) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "папка " + shown.string() + " — ссылка";
    if (!S_ISDIR(st.st_mode)) return shown.string() + " — не папка";
  }
  return reason(error);
}

// `base`/`below` opened folder by folder: `base` as named, every folder below
// it without following a link, made when missing (if `make`) and owned by the
// running user. Nothing when a folder is missing and `make` is off.
Result<std::optional<Fd>> open_private_folder(const std::filesystem::path& base, const std::filesystem::path& below,
                                              bool make) {
  if (make) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return fail(ec.message());
  }
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT && !make) return std::optional<Fd>();
    return fail(reason(errno));
  }
  std::filesystem::path shown = base;
  for (const auto& part : below.relative_path()) {
    shown /= part;
    const char* name = part.c_str();
    if (make && ::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) return fail(reason(errno));
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      if (error == ENOENT && !make) return std::optional<Fd>();
      return fail(refusal(dir.get(), name, shown, error));
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(reason(errno));
    // Another user's folder could be emptied or swapped under us.
    if (st.st_uid != ::geteuid()) return fail("папка " + shown.string() + " принадлежит другому пользователю");
    dir = std::move(next);
  }
  return std::optional<Fd>(std::move(dir));
}

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& base, const std::filesystem::path& below) {
  // Without a folder of our own the rights of `base` would be changed.
  if (below.relative_path().empty()) return fail("нет своей папки в " + base.string());
  auto dir = open_private_folder(base, below, true);
  if (!dir) return fail(dir.error());
  if (::fchmod((*dir)->get(), 0700) != 0) return fail(reason(errno));
  return {};
}

Result<void> empty_private_folder(const std::filesystem::path& base, const std::filesystem::path& below) {
  if (below.relative_path().empty()) return fail("нет своей папки в " + base.string());
  auto dir = open_private_folder(base, below, false);
  if (!dir) return fail(dir.error());
  if (!*dir) return {};
  // The listing gets a descriptor of its own; removals go through the checked one.
  const int listed = ::fcntl((*dir)->get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return fail(reason(errno));
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    const int error = errno;
    ::close(listed);
    return fail(reason(error));
  }
  Result<void> result;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat((*dir)->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat((*dir)->get(), entry->d_name, 0) != 0 && errno != ENOENT && result) result = fail(reason(errno));
  }
  ::closedir(entries);
  return result;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(reason(errno));
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(reason(error));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // The new text goes to a file of its own in the same folder and replaces
  // the old one by rename, so a crash or a full disk never leaves half a file.
  std::string temp = path.native() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(reason(errno));
  const auto give_up = [&](int error) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(reason(error));
  };
  // A file that an elevated run replaces keeps the owner it had.
  if (struct stat old {}; ::stat(path.c_str(), &old) == 0) (void)::fchown(fd, old.st_uid, old.st_gid);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(reason(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(reason(error));
  }
  // The rename itself reaches the disk with the folder.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> restrict_file(const std::filesystem::path& path, UserRead) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (file.get() < 0) return fail(errno == ELOOP ? link_refused(path) : reason(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(reason(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": это не обычный файл");
  if (st.st_nlink > 1) return fail(path.string() + ": у файла есть второе имя (жёсткая ссылка)");
  // A file from an older run may still be readable by everybody.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) return fail(reason(errno));
  return {};
}

Result<HeldFile> HeldFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP ? link_refused(path) : reason(errno));
  struct stat st {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &st) != 0)
    refusal = reason(errno);
  else if (!S_ISREG(st.st_mode))
    refusal = path.string() + ": это не обычный файл";
  else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refusal = path.string() + ": файл могут менять другие пользователи";
  if (refusal) {
    ::close(fd);
    return fail(std::move(*refusal));
  }
  return HeldFile(path, fd);
}

void HeldFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<std::size_t> HeldFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(reason(errno));
  }
}

Result<void> HeldFile::rewind() {
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) return fail(reason(errno));
  return {};
}

}  // namespace platform
