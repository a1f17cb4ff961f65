#include "platform/proxy_setting.h"

#include <windows.h>

#include <string>
#include <thread>

namespace platform {

namespace {

constexpr DWORD kNoExitCode = 1;
// `reg query` answers in well under a second; one that takes longer is ended.
constexpr DWORD kToolLimitMs = 5000;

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

// One argument quoted so that the C runtime's command-line splitting gives it
// back unchanged.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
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

}  // namespace

std::optional<ProxySettingText> proxy_setting_text() {
  // The tool is taken from the system folder, never from the current folder.
  wchar_t system_dir[MAX_PATH];
  const UINT dir_length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (dir_length == 0 || dir_length >= MAX_PATH) return std::nullopt;
  const std::wstring program = std::wstring(system_dir, dir_length) + L"\\reg.exe";

  const std::wstring args[] = {L"reg", L"query", L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                               L"/v", L"ProxyServer"};
  std::wstring command_line;
  for (const auto& arg : args) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += quoted(arg);
  }

  OwnedHandle out_read, out_write, err_read, err_write;
  if (!child_pipe(out_read, out_write) || !child_pipe(err_read, err_write)) return std::nullopt;

  // Only the two pipe ends are handed to the child, so a process started at
  // the same moment elsewhere in the program cannot keep our pipes open.
  HANDLE inherited[] = {out_write.get(), err_write.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_storage(list_size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return std::nullopt;
  const BOOL listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);
  if (!listed) {
    DeleteProcThreadAttributeList(attributes);
    return std::nullopt;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                                      &process);
  DeleteProcThreadAttributeList(attributes);
  // Our copies of the writing ends must go, or the reads below never end.
  out_write.reset();
  err_write.reset();
  if (!started) return std::nullopt;
  CloseHandle(process.hThread);

  // Both pipes are read on threads of their own, so that a tool that hangs
  // can be ended after the time limit; its pipes close with it.
  std::string errors, output;
  std::thread error_reader([&] { errors = drain(err_read.get()); });
  std::thread output_reader([&] { output = drain(out_read.get()); });
  const bool finished = WaitForSingleObject(process.hProcess, kToolLimitMs) == WAIT_OBJECT_0;
  if (!finished) {
    TerminateProcess(process.hProcess, kNoExitCode);
    WaitForSingleObject(process.hProcess, kToolLimitMs);
  }
  output_reader.join();
  error_reader.join();

  DWORD exit_code = kNoExitCode;
  if (!finished || !GetExitCodeProcess(process.hProcess, &exit_code)) exit_code = kNoExitCode;
  CloseHandle(process.hProcess);
  if (exit_code != 0) return std::nullopt;

  ProxySettingText text;
  text.form = ProxySettingText::Form::RegQueryOutput;
  text.output = std::move(output);
  return text;
}

}  // namespace platform
