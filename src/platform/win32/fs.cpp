#include "platform/fs.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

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

// "O:<user>D:P(A;;FA;;;<user>)": owned by the current user, who alone has
// access; the folder's entries are not inherited. The same user's runs
// without elevation still read it.
std::wstring owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring descriptor;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
      descriptor = std::wstring(L"O:") + sid + L"D:P(A;;FA;;;" + sid + L")";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return descriptor;
}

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
  const std::wstring descriptor_text = owner_only_descriptor();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (descriptor_text.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return fail(last_error_text());
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor;
  std::wstring temp;
  const HANDLE file = create_beside(path, &security, temp);
  LocalFree(descriptor);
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

// The folders lie under the user's own profile (LOCALAPPDATA, TEMP), which
// other users cannot write; their rights are left as Windows gives them.
Result<void> make_private_folder(const std::filesystem::path& base, const std::filesystem::path& below) {
  std::error_code ec;
  std::filesystem::create_directories(base / below, ec);
  if (ec) return fail(ec.message());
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

bool prepare_private_file(const std::filesystem::path&) { return true; }

}  // namespace platform
