#include "platform/run.h"

#include <windows.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/win32/runas.h"
#include "platform/win32/wide.h"
#include "winargs.h"

namespace platform {

namespace {

constexpr DWORD kNoExitCode = 1;
// ERROR_ELEVATION_REQUIRED, which the MinGW-w64 headers lack: the program's
// manifest asks for administrator rights.
constexpr DWORD kElevationRequired = 740;
// The tools run here (reg, schtasks, tasklist) answer in well under a second.
constexpr DWORD kToolLimitMs = 10000;

std::string reason(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The program's own file name first, then the arguments, each quoted so
// that the child's command-line splitting gives them back unchanged.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{wide::to_utf8(program.filename().wstring()).value_or(std::string())};
  all.insert(all.end(), args.begin(), args.end());
  return wide::from_utf8(winargs::command_line(all));
}

std::string drain(HANDLE pipe) {
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  return out;
}

// A pipe whose writing end the child inherits.
bool child_pipe(OwnedHandle& read_end, OwnedHandle& write_end) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return false;
  return SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

std::optional<std::filesystem::path> existing(std::wstring folder, std::string_view name) {
  std::filesystem::path candidate = std::filesystem::path(folder) / wide::from_utf8(name);
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace

Result<ProgramOutput> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  OwnedHandle out_read, out_write, err_read, err_write;
  if (!child_pipe(out_read, out_write) || !child_pipe(err_read, err_write)) return fail(reason(GetLastError()));

  // Only the two pipe ends are handed to the child, so a process started at
  // the same moment elsewhere in the program cannot keep our pipes open.
  HANDLE inherited[] = {out_write.get(), err_write.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_storage(list_size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return fail(reason(GetLastError()));
  const BOOL listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);
  if (!listed) {
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return fail(reason(error));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attributes;

  // A console tool started from a GUI program would get a visible console
  // window of its own: it flashes up on the user's screen.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  // Our copies of the writing ends must go, or the reads below never end.
  out_write.reset();
  err_write.reset();
  if (!started) return fail(reason(start_error));
  CloseHandle(process.hThread);

  ProgramOutput result;
  std::thread error_reader([&] { result.err = drain(err_read.get()); });
  std::thread output_reader([&] { result.out = drain(out_read.get()); });
  // A tool that hangs is ended, which also closes its pipes for the readers.
  const bool in_time = WaitForSingleObject(process.hProcess, kToolLimitMs) == WAIT_OBJECT_0;
  if (!in_time) {
    TerminateProcess(process.hProcess, kNoExitCode);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  output_reader.join();
  error_reader.join();
  if (!in_time) {
    CloseHandle(process.hProcess);
    return fail("программа не ответила за " + std::to_string(kToolLimitMs / 1000) + " с");
  }
  DWORD exit_code = kNoExitCode;
  if (!GetExitCodeProcess(process.hProcess, &exit_code)) exit_code = kNoExitCode;
  CloseHandle(process.hProcess);
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION process{};
  // CREATE_NO_WINDOW is ignored for GUI programs (explorer, an installer).
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    const DWORD error = GetLastError();
    if (error != kElevationRequired) return fail(reason(error));
    auto elevated = start_runas(program, args, false);
    if (!elevated) return fail(elevated.error());
    return {};
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

std::optional<std::filesystem::path> system_tool(std::string_view name) {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length > 0 && length < MAX_PATH)
    if (auto found = existing(std::wstring(folder, length), name)) return found;
  length = GetWindowsDirectoryW(folder, MAX_PATH);
  if (length > 0 && length < MAX_PATH)
    if (auto found = existing(std::wstring(folder, length), name)) return found;
  return std::nullopt;
}

std::uint32_t tool_output_code_page() { return GetOEMCP(); }

std::optional<std::string> decode_code_page(std::string_view bytes, std::uint32_t code_page) {
  if (bytes.empty()) return std::string();
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, text.data(), n);
  return wide::to_utf8(text);
}

std::filesystem::path temp_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace platform
