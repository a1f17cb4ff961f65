#include "platform/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>


namespace platform {

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

std::string link_refused(const std::filesystem::path& path) {
  return path.string() + ": на этом месте ссылка, а не сам файл или папка";
}

}  // namespace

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(errno == ELOOP ? link_refused(path) : reason(errno));
  struct stat st {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &st) != 0)
    refusal = reason(errno);
  else if (!S_ISREG(st.st_mode))
    refusal = path.string() + ": это не обычный файл";
  else if (st.st_nlink > 1)
    refusal = path.string() + ": у файла есть второе имя (жёсткая ссылка)";
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    refusal = reason(errno);
  ::close(fd);
  if (refusal) return fail(std::move(*refusal));
  return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(reason(errno));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP || errno == ENOTDIR ? link_refused(folder) : reason(errno));
  struct stat st {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &st) != 0)
    refusal = reason(errno);
  else if (st.st_uid != ::geteuid())
    refusal = folder.string() + ": папка принадлежит другому пользователю";
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    refusal = reason(errno);
  ::close(fd);
  if (refusal) return fail(std::move(*refusal));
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

HeldFile::HeldFile(HeldFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

HeldFile::~HeldFile() { close(); }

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
