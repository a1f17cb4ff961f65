#include "platform/fs.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "platform/elevation.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error_text());
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      std::string why = last_error_text();
      CloseHandle(file);
      return fail(std::move(why));
    }
    if (got == 0) break;
    data.append(buffer, got);
  }
  CloseHandle(file);
  return data;
}

namespace {

// The current user's SID as text, empty when it cannot be read.
std::wstring user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring text;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

// Elevated: owned by the Administrators group, so that the user's own
// unelevated programs get no owner's right to rewrite the list; SYSTEM and
// Administrators may do anything, the user read at most. Nothing inherited.
std::wstring admin_file_descriptor(UserRead user) {
  std::wstring d = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (user == UserRead::Yes) {
    const std::wstring sid = user_sid();
    if (sid.empty()) return {};
    d += L"(A;;FR;;;" + sid + L")";
  }
  return d;
}

// The same for a folder, handed down to everything made inside.
constexpr const wchar_t* kAdminFolderDescriptor = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Without elevation: "O:<user>D:P(A;;FA;;;<user>)", the user alone.
std::wstring owner_only_descriptor() {
  const std::wstring sid = user_sid();
  if (sid.empty()) return {};
  return L"O:" + sid + L"D:P(A;;FA;;;" + sid + L")";
}

// A security descriptor made from SDDL text, freed with its owner.
class Descriptor {
 public:
  explicit Descriptor(const std::wstring& text) {
    if (!text.empty())
      ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { LocalFree(descriptor_); }
  explicit operator bool() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
    return &attributes_;
  }
  // Puts the owner and the list on an open handle, breaking inheritance from above.
  DWORD apply_to(HANDLE handle) const {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor_, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted))
      return GetLastError();
    return SetSecurityInfo(handle, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           owner, nullptr, dacl, nullptr);
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

std::string error_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

std::string utf8(const std::filesystem::path& path) { return wide::to_utf8(path.wstring()).value_or("?"); }

std::string link_refused(const std::filesystem::path& path) {
  return utf8(path) + ": на этом месте ссылка, а не сам файл или папка";
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  void reset(HANDLE h) {
    if (ok()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// A new file beside `path` that nobody else has open.
HANDLE create_beside(const std::filesystem::path& path, SECURITY_ATTRIBUTES* security, std::wstring& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = path.native() + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++) +
           L".tmp";
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  Descriptor descriptor(is_elevated() ? admin_file_descriptor(UserRead::Yes) : owner_only_descriptor());
  if (!descriptor) return fail(last_error_text());
  std::wstring temp;
  const HANDLE file = create_beside(path, descriptor.attributes(), temp);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error_text());

  const auto give_up = [&](std::string why) -> Result<void> {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return fail(std::move(why));
  };
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return give_up(last_error_text());
    if (written == 0) return give_up("запись не продвигается");  // never spin on a stuck disk
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) return give_up(last_error_text());
  if (!CloseHandle(file)) {
    std::string why = last_error_text();
    DeleteFileW(temp.c_str());
    return fail(std::move(why));
  }
  // One step: readers see the old file or the new one, never a part.
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::string why = last_error_text();
    DeleteFileW(temp.c_str());
    return fail(std::move(why));
  }
  return {};
}

Result<void> restrict_file(const std::filesystem::path& path, UserRead user) {
  if (!is_elevated()) return {};
  Descriptor descriptor(admin_file_descriptor(user));
  if (!descriptor) return fail(last_error_text());
  // A new file gets the list as it is made; an old one through this handle,
  // which is the file itself and never what a link points to.
  Handle file(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, descriptor.attributes(), OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok()) return fail(last_error_text());
  if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return fail(last_error_text());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(link_refused(path));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(utf8(path) + ": это не обычный файл");
  if (info.nNumberOfLinks > 1) return fail(utf8(path) + ": у файла есть второе имя (жёсткая ссылка)");
  if (const DWORD error = descriptor.apply_to(file.get()); error != ERROR_SUCCESS) return fail(error_text(error));
  return {};
}

namespace {

// The folder at `path`, opened as itself (never what a link points to) with
// `access`; a link or a file is refused.
Result<void> check_folder(const std::filesystem::path& path, DWORD access, Handle& opened) {
  opened.reset(CreateFileW(path.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!opened.ok()) return fail(last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.get(), &info)) return fail(last_error_text());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(link_refused(path));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(utf8(path) + ": это не папка");
  return {};
}

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& base, const std::filesystem::path& below) {
  // Without a folder of our own the rights of `base` would be changed.
  if (below.relative_path().empty()) return fail("нет своей папки в " + utf8(base));
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return fail(ec.message());
  const bool elevated = is_elevated();
  Descriptor descriptor(elevated ? kAdminFolderDescriptor : L"");
  if (elevated && !descriptor) return fail(last_error_text());
  std::filesystem::path folder = base;
  const std::filesystem::path parts = below.relative_path();
  for (const auto& part : parts) {
    folder /= part;
    // Elevated, every folder below `base` is ours: one the user could write
    // would let the user swap what lies inside.
    const bool ours = elevated;
    // A new folder gets the list as it is made; one already there is checked
    // (never a link) and, when it is ours, given the list again.
    const bool made = CreateDirectoryW(folder.c_str(), ours ? descriptor.attributes() : nullptr);
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_error_text());
    Handle opened(INVALID_HANDLE_VALUE);
    const DWORD access = ours ? READ_CONTROL | WRITE_DAC | WRITE_OWNER : FILE_READ_ATTRIBUTES;
    if (auto checked = check_folder(folder, access, opened); !checked) return checked;
    if (ours && !made)
      if (const DWORD error = descriptor.apply_to(opened.get()); error != ERROR_SUCCESS) return fail(error_text(error));
  }
  return {};
}

Result<void> empty_private_folder(const std::filesystem::path& base, const std::filesystem::path& below) {
  // Never the files of `base` itself.
  if (below.relative_path().empty()) return fail("нет своей папки");
  std::error_code ec;
  std::filesystem::directory_iterator entries(base / below, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Result<void>() : fail(ec.message());
  Result<void> result;
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::error_code kind;
    if (entries->is_directory(kind) && !entries->is_symlink(kind)) continue;
    std::error_code removed;
    std::filesystem::remove(entries->path(), removed);
    if (removed && result) result = fail(removed.message());
  }
  if (ec && result) result = fail(ec.message());
  return result;
}

Result<HeldFile> HeldFile::open(const std::filesystem::path& path) {
  // Others may read (the installer's own start does), never write or delete;
  // a handle someone already has for that makes this open fail.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  std::string refusal;
  if (!GetFileInformationByHandle(file, &info))
    refusal = last_error_text();
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    refusal = link_refused(path);
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    refusal = utf8(path) + ": это не обычный файл";
  if (!refusal.empty()) {
    CloseHandle(file);
    return fail(std::move(refusal));
  }
  return HeldFile(path, reinterpret_cast<std::intptr_t>(file));
}

void HeldFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<std::size_t> HeldFile::read(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &got, nullptr)) return fail(last_error_text());
  return static_cast<std::size_t>(got);
}

Result<void> HeldFile::rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN)) return fail(last_error_text());
  return {};
}

}  // namespace platform
