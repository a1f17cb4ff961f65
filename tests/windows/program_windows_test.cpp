// quillmesh.exe itself under Wine, started the way Explorer starts a GUI
// program: without standard handles. Its error exit must then reach the
// user in a message box (found here as a window of that process, read and
// closed) and in the log; with a real standard error it must not.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paths.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kExitLimitMs = 60'000;

// A fresh folder holding a copy of the program, removed afterwards.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& name) {
    dir_ = fs::temp_directory_path() / path_from_utf8(name + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(path_from_utf8(QUILLMESH_EXE), exe());
  }
  ~ProgramCopy() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path exe() const { return dir_ / "quillmesh.exe"; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// With `error_pipe` the program's standard error goes into a pipe (a real
// handle); without, the program gets no standard handles at all.
Started start(const ProgramCopy& copy, const std::wstring& args, HANDLE error_pipe) {
  std::wstring line = L"\"" + copy.exe().wstring() + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = error_pipe;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(copy.exe().c_str(), line.data(), nullptr, nullptr, error_pipe != nullptr, 0, nullptr,
                      copy.dir().c_str(), &startup, &info))
    return {};
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

struct Box {
  std::wstring title;
  std::vector<std::wstring> texts;  // its static controls
  HWND window = nullptr;
};

// The dialog box of process `pid`, if it shows one now.
std::optional<Box> dialog_of(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (owner == s->pid && std::wstring(cls) == L"#32770" && IsWindowVisible(w)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found) return std::nullopt;
  Box box;
  box.window = search.found;
  wchar_t title[256] = {};
  GetWindowTextW(search.found, title, 256);
  box.title = title;
  EnumChildWindows(
      search.found,
      [](HWND w, LPARAM p) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (std::wstring(cls) != L"Static") return TRUE;
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
        if (!text.empty()) reinterpret_cast<Box*>(p)->texts.push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&box));
  return box;
}

// Waits (bounded) for the program's box while it runs.
std::optional<Box> wait_for_box(const Started& started) {
  for (int i = 0; i < 600; ++i) {
    if (auto box = dialog_of(started.pid)) return box;
    if (WaitForSingleObject(started.process, 100) == WAIT_OBJECT_0) return std::nullopt;
  }
  return std::nullopt;
}

DWORD exit_code(const Started& started) {
  if (WaitForSingleObject(started.process, kExitLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(started.process, 99);
    WaitForSingleObject(started.process, INFINITE);
  }
  DWORD code = 99;
  GetExitCodeProcess(started.process, &code);
  CloseHandle(started.process);
  return code;
}

bool holds(const Box& box, const std::wstring& part) {
  for (const auto& t : box.texts)
    if (t.find(part) != std::wstring::npos) return true;
  return false;
}

std::wstring wide(const std::string& utf8) { return path_from_utf8(utf8).wstring(); }

TEST(ProgramErrors, WithoutStandardErrorTheErrorComesInABox) {
  ProgramCopy copy("qm ошибка в окне");
  ASSERT_TRUE(platform::write_private_file(copy.dir() / "config.json", "{\n  \"listen_port\": 8899,\n  \"rules\": [\n"));
  const Started started = start(copy, L"--preview", nullptr);
  ASSERT_NE(started.process, nullptr) << GetLastError();
  const auto box = wait_for_box(started);
  ASSERT_TRUE(box) << "no message box; exit code " << exit_code(started);
  EXPECT_EQ(box->title, L"Quillmesh");
  EXPECT_TRUE(holds(*box, wide("Ошибка: ошибка разбора"))) << utf8_of(box->texts.empty() ? L"" : box->texts[0]);
  // The box is the wait: the program ends once it is closed.
  PostMessageW(box->window, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(exit_code(started), 1u);
}

// The interception mode starts its log before it looks for the driver
// library, which is not there: the error lands in corvanel.log as well.
TEST(ProgramErrors, TheLogKeepsTheError) {
  ProgramCopy copy("qm ошибка в журнале");
  const Started started = start(copy, L"--tray", nullptr);
  ASSERT_NE(started.process, nullptr) << GetLastError();
  const auto box = wait_for_box(started);
  ASSERT_TRUE(box) << "no message box; exit code " << exit_code(started);
  EXPECT_TRUE(holds(*box, wide("не найден WinDivert.dll")));
  PostMessageW(box->window, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(exit_code(started), 1u);
  const auto log = platform::read_file(copy.dir() / "corvanel.log");
  ASSERT_TRUE(log) << log.error();
  EXPECT_NE(log->find("=== запуск"), std::string::npos) << *log;
  EXPECT_NE(log->find(" Ошибка: не найден WinDivert.dll"), std::string::npos) << *log;
}

TEST(ProgramErrors, WithARealStandardErrorNoBoxIsShown) {
  ProgramCopy copy("qm ошибка в выводе");
  ASSERT_TRUE(platform::write_private_file(copy.dir() / "config.json", "{"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // --import-proxifier: the error exit does not wait for Enter.
  const Started started = start(copy, L"--preview --import-proxifier нет-такого.ppx", write_end);
  CloseHandle(write_end);
  ASSERT_NE(started.process, nullptr) << GetLastError();
  std::string err;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) err.append(buffer, got);
  CloseHandle(read_end);
  EXPECT_FALSE(dialog_of(started.pid));
  EXPECT_EQ(exit_code(started), 1u);
  EXPECT_NE(err.find("Ошибка: "), std::string::npos) << err;
}

}  // namespace
