/*
 * Starts a child program with its standard output and standard error each captured through a pipe,
 * standard input from NUL, no console window, and only those three handles inherited. The child is
 * created suspended, put into one job shared by the whole program, and only then resumed. Handle
 * owns every system handle along the way. WindowsPipe reads the parent's end of a pipe until the
 * child's side is gone. WindowsChild polls the process or ends it.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "platform/win32/wide.h"
#include "winargs.h"

namespace platform {

namespace {

using wide::system_error_text;

// Move-only owner of one HANDLE (the user-declared move constructor removes copying); both nullptr
// and INVALID_HANDLE_VALUE count as empty and are never closed.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  // The self-check matters: without it reset() would close the handle that release() is about to
  // hand back.
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  // Gives up ownership without closing, so the caller becomes responsible for the handle.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Created once on first use and never closed: when the program ends for any
// reason, Windows closes it and ends every process in it.
HANDLE program_job() {
  // A static local is initialised once, even with several threads calling. A failure caches
  // nullptr, so every later start reports NoJob rather than retrying.
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With this limit, closing the last handle to the job ends every process still in it.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

class WindowsPipe final : public OutputPipe {
 public:
  explicit WindowsPipe(Handle h) : h_(std::move(h)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    DWORD n = 0;
    // ReadFile takes a DWORD count, so large requests are capped. For example, a 5 GiB buffer asks
    // for 0x10000000 bytes (256 MiB) and not a truncated 32-bit count.
    const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (ReadFile(h_.get(), buffer, want, &n, nullptr)) return static_cast<std::size_t>(n);
    const DWORD error = GetLastError();
    // The parent's copies of the write ends close when start_child returns, so ERROR_BROKEN_PIPE
    // comes once the child side is closed, and it is reported as 0 bytes, the end of output.
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(system_error_text(error));
  }

 private:
  Handle h_;
};

// Codes above 0xFFFF are shown as eight hex digits, so 0x10000 gives "код 0x00010000". Smaller
// codes are shown in decimal, so 3 gives "код 3".
std::string exit_code_text(DWORD code) {
  if (code > 0xFFFF) {
    char hex[16];
    wsprintfA(hex, "0x%08lX", static_cast<unsigned long>(code));
    return std::string("код ") + hex;
  }
  return "код " + std::to_string(code);
}

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}

  std::uint32_t pid() const override { return pid_; }

  // A zero timeout only polls. Still running gives an empty optional, ended gives the exit code
  // text, and a failed wait or query gives the system's reason.
  Result<std::optional<std::string>> exit_status() override {
    const DWORD wait = WaitForSingleObject(process_.get(), 0);
    if (wait == WAIT_TIMEOUT) return std::optional<std::string>();
    if (wait != WAIT_OBJECT_0) return fail(system_error_text(GetLastError()));
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return fail(system_error_text(GetLastError()));
    return std::optional<std::string>(exit_code_text(code));
  }

  // After this returns the process has ended, so a following exit_status() reports code 1.
  void terminate() override {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
  }

 private:
  Handle process_;
  DWORD pid_;
};

struct PipePair {
  Handle read;
  Handle write;  // inheritable: the child's end
};

// Both ends are created inheritable, then the read end's flag is cleared, so only the write end
// can be handed to a child.
Result<PipePair> make_output_pipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return fail(system_error_text(GetLastError()));
  PipePair pair{Handle(r), Handle(w)};
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return pair;
}

}  // namespace

Result<StartedChild> start_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_folder) {
  auto output = make_output_pipe();
  if (!output) return fail(output.error());
  auto errors = make_output_pipe();
  if (!errors) return fail(errors.error());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opened inheritable so it can be the child's standard input; reads from it end at once.
  Handle null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (null.get() == INVALID_HANDLE_VALUE) return fail(system_error_text(GetLastError()));

  // The child inherits these three handles and nothing else of ours.
  HANDLE inherited[3] = {null.get(), output->write.get(), errors->write.get()};
  SIZE_T attr_size = 0;
  // This first call only reports the size the list needs; it is expected to fail, and its result
  // is ignored.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_storage(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(system_error_text(GetLastError()));
  // Deletes the initialised list on every return from here on.
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attrs};
  // Even with inheritance switched on in CreateProcessW, the child gets only the handles named in
  // this list and no other inheritable handle of this process.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr))
    return fail(system_error_text(GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null.get();
  startup.StartupInfo.hStdOutput = output->write.get();
  startup.StartupInfo.hStdError = errors->write.get();
  startup.lpAttributeList = attrs;

  // The child's own path comes first, as UTF-8, or empty when it cannot be converted;
  // winargs::command_line joins it with the arguments.
  std::vector<std::string> all{wide::to_utf8(exe.wstring()).value_or(std::string())};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring command = wide::from_utf8(winargs::command_line(all));
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, working_folder.c_str(), &startup.StartupInfo, &info))
    return fail(system_error_text(GetLastError()));
  Handle process(info.hProcess);
  Handle thread(info.hThread);

  StartedChild started;
  const HANDLE job = program_job();
  // Either failure leaves the child running, just not ended together with this program.
  if (job == nullptr)
    started.binding = LifeBinding::NoJob;
  else if (!AssignProcessToJobObject(job, process.get()))
    started.binding = LifeBinding::NotAssigned;
  // Resumed only after the job assignment was tried.
  ResumeThread(thread.get());

  started.process = std::make_unique<WindowsChild>(std::move(process), info.dwProcessId);
  started.output = std::make_unique<WindowsPipe>(std::move(output->read));
  started.errors = std::make_unique<WindowsPipe>(std::move(errors->read));
  return started;
}

}  // namespace platform
