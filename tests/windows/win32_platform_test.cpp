// The Windows implementations of the platform interfaces, run under Wine:
// what the system answers is read back through the same portable code the
// program uses (tcptable, sysproxy, proc, paths).

#include <winsock2.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "checks.h"
#include "logon_task.h"
#include "paths.h"
#include "platform/args.h"
#include "platform/driver_service.h"
#include "platform/dynlib.h"
#include "platform/elevation.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "platform/process_info.h"
#include "platform/network_facts.h"
#include "platform/proxy_setting.h"
#include "platform/run.h"
#include "platform/socket_tuning.h"
#include "platform/tcp_rows.h"
#include "platform/thread_name.h"
#include "platform/tray.h"
#include "platform/win32/wide.h"
#include "proc.h"
#include "relay.h"
#include "sysproxy.h"
#include "tcptable.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildReport = "child-report.txt";
constexpr const char* kChildArgument = "--метка=Проверка пути";

std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A fresh folder under the temporary folder, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    path_ = fs::temp_directory_path() / path_from_utf8(name + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------
// The program's own image

TEST(Win32Image, ExecutablePathAndProcessImageNameTheSameProgram) {
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute()) << utf8_of(*exe);
  EXPECT_EQ(proc::file_name_of(utf8_of(*exe)), "win32_platform_test.exe");

  const auto image = platform::process_image_path(platform::current_process_id());
  ASSERT_TRUE(image);
  EXPECT_EQ(proc::file_name_of(*image), "win32_platform_test.exe");
  EXPECT_TRUE(fs::equivalent(path_from_utf8(*image), *exe)) << *image << " / " << utf8_of(*exe);

  ProcessCache cache;
  const auto info = cache.process_of(platform::current_process_id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "win32_platform_test.exe");
  EXPECT_EQ(info->path, *image);
}

TEST(Win32Image, ProcessesThatCannotBeOpenedHaveNoPath) {
  EXPECT_FALSE(platform::process_image_path(0));           // the idle process
  EXPECT_FALSE(platform::process_image_path(0xFFFFFFF0u));  // no such process
}

TEST(Win32Image, BesideExecutableIsTheExecutablesFolder) {
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(beside_executable("config.json"), exe->parent_path() / "config.json");
  EXPECT_EQ(beside_executable("журнал.log"), exe->parent_path() / path_from_utf8("журнал.log"));
}

// ---------------------------------------------------------------------------
// The environment

// Sets a variable for one test and puts the old value back afterwards.
class ScopedVariable {
 public:
  explicit ScopedVariable(const wchar_t* name) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.emplace(n, L'\0');
      old_->resize(GetEnvironmentVariableW(name, old_->data(), n));
    }
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  void set(const wchar_t* value) { ASSERT_TRUE(SetEnvironmentVariableW(name_, value)); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(Win32Environment, ValuesArriveAsUtf8OrNotAtAll) {
  ScopedVariable variable(L"QM_TEST_VALUE");
  variable.set(L"C:\\Users\\Пользователь\\AppData\\Roaming");
  EXPECT_EQ(platform::environment_value("QM_TEST_VALUE"), "C:\\Users\\Пользователь\\AppData\\Roaming");
  const std::wstring long_value(1000, L'ж');  // past the first buffer
  variable.set(long_value.c_str());
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "ж";
  EXPECT_EQ(platform::environment_value("QM_TEST_VALUE"), want);
  const wchar_t unpaired[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  variable.set(unpaired);
  EXPECT_EQ(platform::environment_value("QM_TEST_VALUE"), std::nullopt);
  variable.set(nullptr);
  EXPECT_EQ(platform::environment_value("QM_TEST_VALUE"), std::nullopt);
}

TEST(Win32Environment, SettingsFolderIsAppData) {
  ScopedVariable appdata(L"APPDATA");
  appdata.set(L"C:\\Users\\Пользователь\\AppData\\Roaming");
  EXPECT_EQ(platform::user_settings_folder(), fs::path(L"C:\\Users\\Пользователь\\AppData\\Roaming"));
  appdata.set(nullptr);
  EXPECT_EQ(platform::user_settings_folder(), std::nullopt);
}

// Run in a copy of this program placed in a folder with a Cyrillic name (see
// the next test); it writes what it found out beside itself.
TEST(Win32Child, DISABLED_ReportsItsPathsAndArguments) {
  std::string report;
  const auto exe = platform::executable_path();
  report += (exe ? utf8_of(*exe) : "нет пути") + "\n";
  for (const auto& arg : platform::utf8_arguments(0, nullptr)) report += arg + "\n";
  ASSERT_TRUE(platform::write_private_file(beside_executable(kChildReport), report));
}

TEST(Win32Image, PathsAndArgumentsOutsideTheAnsiCodePage) {
  TempDir dir("Квиллмеш проверка");
  const fs::path copy = dir.path() / path_from_utf8("копия теста.exe");
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  fs::copy_file(*exe, copy);

  std::wstring command = L"\"" + copy.wstring() +
                         L"\" --gtest_also_run_disabled_tests --gtest_filter=Win32Child.* \"" +
                         widen(kChildArgument) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process))
      << GetLastError();
  CloseHandle(process.hThread);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  ASSERT_EQ(code, 0u);

  const auto report = platform::read_file(dir.path() / kChildReport);
  ASSERT_TRUE(report) << report.error();
  const std::string expected = utf8_of(copy) + "\n" + utf8_of(copy) + "\n--gtest_also_run_disabled_tests\n" +
                               "--gtest_filter=Win32Child.*\n" + kChildArgument + "\n";
  EXPECT_EQ(*report, expected);
}

// A path past 512 characters (the first buffer): read whole, never cut.
TEST(Win32Image, ImagePathsLongerThanTheFirstBufferComeWhole) {
  TempDir dir("qm длинный путь");
  std::wstring folder = dir.path().wstring();
  while (folder.size() < 700) {
    folder += L"\\папка-с-длинным-именем-для-проверки-пути";
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr)) << GetLastError();
  }
  const std::wstring copy = folder + L"\\копия.exe";
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(CopyFileW(exe->c_str(), (L"\\\\?\\" + copy).c_str(), TRUE)) << GetLastError();

  std::wstring command = L"\"" + copy + L"\" --gtest_list_tests";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Suspended: the image is mapped and named, and nothing of it runs.
  if (!CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &process))
    GTEST_SKIP() << "this system starts no program from a path this long (" << GetLastError() << ")";
  const auto image = platform::process_image_path(process.dwProcessId);
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, 10'000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_TRUE(image);
  const std::string want = utf8_of(fs::path(copy));
  EXPECT_GT(fs::path(*image).wstring().size(), 512u);
  EXPECT_EQ(proc::file_name_of(*image), "копия.exe");
  EXPECT_EQ(image->size(), want.size()) << *image;
}

// ---------------------------------------------------------------------------
// Child tools: never a console window of their own

// Run by the next test in a copy of this program: tells whether its console
// has a window, on standard output and in a file beside itself.
TEST(Win32ToolChild, DISABLED_ReportsItsConsoleWindow) {
  const std::string line = GetConsoleWindow() != nullptr ? "window\n" : "no window\n";
  std::fputs(line.c_str(), stdout);
  const auto report = beside_executable("console-report.txt");
  const auto before = platform::read_file(report);
  ASSERT_TRUE(platform::write_private_file(report, (before ? *before : std::string()) + line));
}

// Run detached (no console, as the GUI program is): starts the reporter the
// program's two ways and waits for both reports.
TEST(Win32ToolChild, DISABLED_StartsToolsAsTheProgramDoes) {
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  const std::vector<std::string> args{"--gtest_also_run_disabled_tests",
                                      "--gtest_filter=Win32ToolChild.DISABLED_ReportsItsConsoleWindow"};
  const auto run = platform::run_captured(*exe, args);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(platform::start_detached(*exe, args));
  const auto report = beside_executable("console-report.txt");
  for (int i = 0; i < 600; ++i) {
    const auto text = platform::read_file(report);
    if (text && std::count(text->begin(), text->end(), '\n') >= 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FAIL() << "the detached reporter did not report";
}

TEST(Win32Run, ConsoleToolsGetNoWindowOfTheirOwn) {
  TempDir dir("qm без окна");
  const fs::path copy = dir.path() / "tools.exe";
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  fs::copy_file(*exe, copy);
  std::wstring command = L"\"" + copy.wstring() +
                         L"\" --gtest_also_run_disabled_tests --gtest_filter=Win32ToolChild.DISABLED_StartsToolsAsTheProgramDoes";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                             nullptr, &startup, &process))
      << GetLastError();
  CloseHandle(process.hThread);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  ASSERT_EQ(code, 0u);
  const auto report = platform::read_file(dir.path() / "console-report.txt");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, "no window\nno window\n");
}

// schtasks writes in the OEM code page: 866 on a Russian Windows.
TEST(Win32Text, ToolOutputInTheOemCodePageIsReadable) {
  EXPECT_EQ(platform::tool_output_code_page(), GetOEMCP());
  const std::string cp866 =
      "\x8e\x98\x88\x81\x8a\x80: \x8e\xe2\xaa\xa0\xa7\xa0\xad\xae \xa2 \xa4\xae\xe1\xe2\xe3\xaf\xa5.";
  EXPECT_EQ(platform::decode_code_page(cp866, 866), "ОШИБКА: Отказано в доступе.");
  EXPECT_EQ(logon_task::refusal("  " + cp866 + "\r\n", "", 866), "Планировщик отказал: ОШИБКА: Отказано в доступе.");
  EXPECT_EQ(logon_task::refusal("УСПЕХ", "", 866), "Планировщик отказал: УСПЕХ") << "UTF-8 is kept";
  EXPECT_FALSE(platform::decode_code_page("x", 987654));
}

// ---------------------------------------------------------------------------
// Files

TEST(Win32Files, WriteThenReadBackUnderAUnicodeName) {
  TempDir dir("qm файлы");
  const fs::path file = dir.path() / path_from_utf8("конфигурация.json");
  std::string bytes = "{\"имя\": 1}\n";
  bytes.push_back('\0');  // binary-safe both ways
  bytes += std::string(100000, 'x');
  ASSERT_TRUE(platform::write_private_file(file, bytes));
  const auto back = platform::read_file(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bytes);

  // Writing again truncates.
  ASSERT_TRUE(platform::write_private_file(file, "короче"));
  EXPECT_EQ(platform::read_file(file).value(), "короче");
}

// Owner and access list of a path, as SDDL.
std::string rights_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return "?";
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = utf8_of(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::string out;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    out = utf8_of(sid);
    LocalFree(sid);
  }
  CloseHandle(token);
  return out;
}

// What everyone, all users and authenticated users get, as one access mask
// read from the SDDL of rights_of (rights written as letters or in hex).
std::uint32_t world_access(const std::string& rights) {
  static const std::pair<const char*, std::uint32_t> kNamed[] = {
      {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0},    {"GA", 0x10000000},
      {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"SD", 0x10000}, {"RC", 0x20000},
      {"WD", 0x40000},  {"WO", 0x80000}};
  std::uint32_t mask = 0;
  for (std::size_t at = rights.find("(A;"); at != std::string::npos; at = rights.find("(A;", at + 1)) {
    const std::string ace = rights.substr(at + 1, rights.find(')', at) - at - 1);
    std::vector<std::string> f;
    for (std::size_t start = 0;;) {
      const std::size_t semi = ace.find(';', start);
      f.push_back(ace.substr(start, semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    if (f.size() != 6 || (f[5] != "WD" && f[5] != "BU" && f[5] != "AU")) continue;
    if (f[2].rfind("0x", 0) == 0) {
      mask |= static_cast<std::uint32_t>(std::stoul(f[2], nullptr, 16));
      continue;
    }
    for (std::size_t i = 0; i + 1 < f[2].size(); i += 2) {
      std::uint32_t bits = 0xFFFFFFFF;  // a right not known here counts as everything
      for (const auto& [name, value] : kNamed)
        if (f[2].compare(i, 2, name) == 0) bits = value;
      mask |= bits;
    }
  }
  return mask;
}

// Writing, deleting, or changing the rights or the owner.
constexpr std::uint32_t kAnyWrite = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000;

// Wine keeps no access lists: it turns them into the file's Unix mode and
// reads that back (the owner as the user, "others" as everyone), and it
// keeps reading for others when a list is set on an existing file. Where the
// owner reads back as the Administrators group the system kept the list, and
// the whole of it is checked; under Wine what the mode can carry is.
bool lists_are_kept(const std::string& rights) { return rights.rfind("O:BA", 0) == 0; }

// The file is replaced whole, with nothing left beside it. Elevated, it
// belongs to the Administrators group, and the user may only read it;
// without elevation the user alone has it. Nobody else gets anything.
TEST(Win32Files, ReplacedFileIsForAdministratorsAndTheUser) {
  TempDir dir("qm владелец");
  const fs::path file = dir.path() / "config.json";
  ASSERT_TRUE(platform::write_private_file(file, "{}"));
  ASSERT_TRUE(platform::write_private_file(file, "{\"a\": 1}"));
  EXPECT_EQ(platform::read_file(file).value(), "{\"a\": 1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  const std::string user = current_user_sid();
  ASSERT_FALSE(user.empty());
  const std::string rights = rights_of(file);
  std::printf("config.json written: %s\n", rights.c_str());
  EXPECT_EQ(world_access(rights), 0u) << rights;
  if (!lists_are_kept(rights)) return;
  if (platform::is_elevated())
    EXPECT_EQ(rights, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + user + ")");
  else
    EXPECT_EQ(rights, "O:" + user + "D:P(A;;FA;;;" + user + ")");
}

// What the elevated program keeps beside itself: the log for administrators
// alone, config.json readable by the user too; the private folder for
// administrators alone, also when it was there before with wider rights.
TEST(Win32Files, KeptFilesAndThePrivateFolderAsReadBack) {
  if (!platform::is_elevated()) GTEST_SKIP() << "the rights are set only when elevated";
  TempDir dir("qm права");
  const std::string user = current_user_sid();

  const fs::path log = dir.path() / "corvanel.log";
  ASSERT_TRUE(platform::restrict_file(log, platform::UserRead::No));
  EXPECT_TRUE(fs::is_regular_file(log));
  std::printf("corvanel.log made: %s\n", rights_of(log).c_str());
  EXPECT_EQ(world_access(rights_of(log)), 0u) << "the log: not even reading";
  if (lists_are_kept(rights_of(log))) EXPECT_EQ(rights_of(log), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");

  // An older file with everyone's rights is made private. Wine does not
  // always give a new file the list it is asked for: the list is put on after.
  const fs::path config = dir.path() / "config.json";
  { std::ofstream(config) << "{}"; }
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(config.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));  // a null list: everyone
  ASSERT_NE(world_access(rights_of(config)) & kAnyWrite, 0u) << rights_of(config);
  ASSERT_TRUE(platform::restrict_file(config, platform::UserRead::Yes));
  std::printf("config.json made private: %s\n", rights_of(config).c_str());
  EXPECT_EQ(world_access(rights_of(config)) & kAnyWrite, 0u) << rights_of(config);
  if (lists_are_kept(rights_of(config)))
    EXPECT_EQ(rights_of(config), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + user + ")");

  const fs::path folder = dir.path() / "private";
  ASSERT_TRUE(platform::make_private_folder(dir.path(), "private"));
  std::printf("private folder made: %s\n", rights_of(folder).c_str());
  EXPECT_EQ(world_access(rights_of(folder)) & kAnyWrite, 0u) << rights_of(folder);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));  // a null list: everyone
  ASSERT_NE(world_access(rights_of(folder)) & kAnyWrite, 0u) << rights_of(folder);
  ASSERT_TRUE(platform::make_private_folder(dir.path(), "private"));
  std::printf("private folder made again: %s\n", rights_of(folder).c_str());
  EXPECT_EQ(world_access(rights_of(folder)) & kAnyWrite, 0u) << rights_of(folder);
  if (lists_are_kept(rights_of(folder)))
    EXPECT_EQ(rights_of(folder), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

  // The downloads' folder inside, and the private one again though everyone
  // could write it: each folder below the program's is made private.
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(platform::make_private_folder(dir.path(), "private/updates"));
  for (const fs::path& made : {folder, folder / "updates"})
    EXPECT_EQ(world_access(rights_of(made)) & kAnyWrite, 0u) << made << " " << rights_of(made);
}

// From the check to the use nobody can write, replace, rename or delete a
// held file, and a file someone has open for writing cannot be held.
TEST(Win32Files, AHeldFileRefusesReplacement) {
  TempDir dir("qm удержание");
  const fs::path file = dir.path() / "Quillmesh-Setup.exe";
  const fs::path other = dir.path() / "other.exe";
  ASSERT_TRUE(platform::write_private_file(file, "checked bytes"));
  ASSERT_TRUE(platform::write_private_file(other, "other bytes"));
  {
    auto held = platform::HeldFile::open(file);
    ASSERT_TRUE(held) << held.error();
    const HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(MoveFileExW(file.c_str(), (dir.path() / "moved.exe").c_str(), 0));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    // Another reader is welcome: the installer's own start reads it.
    const HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    char buffer[64];
    auto n = held->read(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), "checked bytes");
  }
  EXPECT_TRUE(MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) << "released, it can be replaced";

  // A program held this way still starts: the system's own opening only reads it.
  const fs::path program = dir.path() / "copy.exe";
  fs::copy_file(*platform::executable_path(), program);
  {
    auto held = platform::HeldFile::open(program);
    ASSERT_TRUE(held) << held.error();
    const auto started = platform::start_detached(program, {"--gtest_list_tests"});
    EXPECT_TRUE(started) << started.error();
  }

  const HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::HeldFile::open(file)) << "someone writes it: no hold";
  CloseHandle(writer);
}

TEST(Win32Files, FailuresCarryTheSystemsReason) {
  TempDir dir("qm отказ");
  const auto missing = platform::read_file(dir.path() / "нет такого");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  const auto into_missing_folder = platform::write_private_file(dir.path() / "нет" / "файл", "x");
  ASSERT_FALSE(into_missing_folder);
  EXPECT_FALSE(into_missing_folder.error().empty());
}

// ---------------------------------------------------------------------------
// Libraries loaded at run time

TEST(Win32Dynlib, LoadsBySystemPathAndFindsExports) {
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::uint32_t error = 0;
  platform::DynLib lib = platform::dynlib_load(fs::path(std::wstring(system_dir, n)) / L"kernel32.dll", error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_NE(platform::dynlib_symbol(lib, "GetCurrentProcessId"), nullptr);
  EXPECT_EQ(platform::dynlib_symbol(lib, "NoSuchFunctionAnywhere"), nullptr);
  platform::dynlib_free(lib);
}

TEST(Win32Dynlib, MissingOrBrokenLibraryReportsTheSystemCode) {
  TempDir dir("qm библиотеки");
  std::uint32_t error = 0;
  EXPECT_EQ(platform::dynlib_load(dir.path() / "WinDivert.dll", error), nullptr);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));

  const fs::path not_a_library = dir.path() / "WinDivert.dll";
  ASSERT_TRUE(platform::write_private_file(not_a_library, "это не библиотека"));
  error = 0;
  EXPECT_EQ(platform::dynlib_load(not_a_library, error), nullptr);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_BAD_EXE_FORMAT));

  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::last_error(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

// ---------------------------------------------------------------------------
// Sockets: keep-alive and the TCP owner table

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    WSACleanup();
  }
  SOCKET tcp_socket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) sockets_.push_back(s);
    return s;
  }
  static std::uint16_t local_port(SOCKET s) {
    sockaddr_in addr{};
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

 private:
  WSADATA data_{};
  std::vector<SOCKET> sockets_;
};

TEST_F(Winsock, KeepAliveTimesTurnKeepAliveOn) {
  SOCKET s = tcp_socket();
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_TRUE(platform::set_keepalive_times(static_cast<platform::NativeSocket>(s), 30, 10));
  DWORD on = 0;
  int len = sizeof on;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &len), 0);
  EXPECT_NE(on, 0u);
  EXPECT_FALSE(platform::set_keepalive_times(static_cast<platform::NativeSocket>(INVALID_SOCKET), 30, 10));
}

TEST_F(Winsock, OwnerTableShowsTheTestsOwnConnection) {
  SOCKET listener = tcp_socket();
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const std::uint16_t listen_port = local_port(listener);
  addr.sin_port = htons(listen_port);

  SOCKET client = tcp_socket();
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SOCKET accepted = accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  // Wine hands a socket to the process itself only once it moves data;
  // until then its table names no owner.
  char byte = 'q';
  ASSERT_EQ(send(client, &byte, 1, 0), 1);
  ASSERT_EQ(recv(accepted, &byte, 1, 0), 1);
  const std::uint16_t client_port = local_port(client);

  // The table of the whole system can grow between the size query and the
  // copy (other tests run beside this one); the platform then answers
  // nothing and the caller asks again later, as the owner table does.
  std::optional<platform::TcpRowsSnapshot> snapshot;
  for (int attempt = 0; attempt < 50 && !snapshot; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    snapshot = platform::tcp_rows();
  }
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->format, platform::TcpRowsSnapshot::Format::OwnerPidTable);
  const auto rows = tcptable::rows_of(*snapshot);
  ASSERT_TRUE(rows);

  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);  // rows hold network order
  bool listening = false, connected = false;
  for (const TcpRow& row : *rows) {
    if (row.local_port == listen_port && row.state == tcptable::kStateListen) {
      listening = true;
      EXPECT_EQ(row.local_addr, loopback);
    }
    if (row.local_port == client_port && row.remote_port == listen_port) {
      connected = true;
      EXPECT_EQ(row.state, tcptable::kStateEstablished);
      EXPECT_EQ(row.local_addr, loopback);
      EXPECT_EQ(row.remote_addr, loopback);
      EXPECT_EQ(row.pid, GetCurrentProcessId());
    }
  }
  EXPECT_TRUE(listening);
  EXPECT_TRUE(connected);

  TcpOwnerTable owners;
  std::optional<std::uint32_t> owner;
  for (int attempt = 0; attempt < 50 && !owner; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner = owners.owner_of_port(client_port);
  }
  EXPECT_EQ(owner, GetCurrentProcessId());
}

// No second program may bind the relay's port and take its connections.
TEST_F(Winsock, RelayPortIsTheRelaysAlone) {
  asio::io_context io;
  auto acceptor = relay::listen_on(io.get_executor(), 0);
  ASSERT_TRUE(acceptor) << acceptor.error();
  BOOL exclusive = FALSE;
  int len = sizeof exclusive;
  ASSERT_EQ(getsockopt(acceptor->native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<char*>(&exclusive), &len),
            0);
  EXPECT_TRUE(exclusive);

  SOCKET other = tcp_socket();
  ASSERT_NE(other, INVALID_SOCKET);
  const BOOL reuse = TRUE;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(acceptor->local_endpoint().port());
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// ---------------------------------------------------------------------------
// The user's proxy setting, read from the registry itself

class ProxySetting : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

  void SetUp() override {
    const auto size = value_bytes(L"ProxyServer");
    if (size == 0) return;
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer", RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) ==
        ERROR_SUCCESS)
      saved_ = std::wstring(buffer.c_str());
  }
  void TearDown() override {
    if (saved_)
      set(*saved_);
    else
      remove();
  }
  static DWORD value_bytes(const wchar_t* name) {
    DWORD bytes = 0;
    RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    return bytes;
  }
  static void set(const std::wstring& value, const wchar_t* name = L"ProxyServer") {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static void remove() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer"); }

 private:
  std::optional<std::wstring> saved_;
};

TEST_F(ProxySetting, RegistryValueGivesThePort) {
  const struct {
    const wchar_t* value;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {L"127.0.0.1:1080", 1080},
      {L"http=127.0.0.1:3128;https=127.0.0.1:3129", 3128},
      {L"http=127.0.0.1:3128; https=127.0.0.1:3129", 3128},
      {L"socks=localhost:9050", 9050},
      {L"прокси.example:8080", 8080},
      {L"127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8_of(fs::path(c.value)));
    set(c.value);
    const auto text = platform::proxy_setting_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->form, platform::ProxySettingText::Form::RegistryValue);
    ASSERT_EQ(text->values.size(), 1u);
    EXPECT_EQ(text->values[0], utf8_of(fs::path(c.value)));
    EXPECT_EQ(sysproxy::port_of_setting(*text), c.port);
    EXPECT_EQ(sysproxy::system_proxy_port(), c.port);
  }
}

// A value longer than the first buffer (ERROR_MORE_DATA) comes whole, for the
// proxy port and for the system check alike.
TEST_F(ProxySetting, LongValuesAreReadWhole) {
  std::wstring value;
  while (value.size() < 6000) value += L"<local>;*.внутренний.example;";
  value += L"127.0.0.1:3128";
  set(value);
  ASSERT_GT(value_bytes(L"ProxyServer"), 4096u);
  const auto text = platform::proxy_setting_text();
  ASSERT_TRUE(text);
  ASSERT_EQ(text->values.size(), 1u);
  EXPECT_EQ(text->values[0], utf8_of(fs::path(value)));
  EXPECT_EQ(sysproxy::system_proxy_port(), 3128);
  EXPECT_EQ(platform::internet_settings().proxy_server, utf8_of(fs::path(value)));
}

TEST_F(ProxySetting, NoValueMeansNothing) {
  remove();
  EXPECT_FALSE(platform::proxy_setting_text());
  EXPECT_FALSE(sysproxy::system_proxy_port());
}

// The values the system check reads itself, through RegGetValueW.
TEST_F(ProxySetting, InternetSettingsForTheProxyCheck) {
  set(L"  127.0.0.1:8080 ");
  const DWORD on = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyEnable", REG_DWORD, &on, sizeof on), ERROR_SUCCESS);
  const auto settings = platform::internet_settings();
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyEnable");
  EXPECT_EQ(settings.proxy_enable, 1u);
  EXPECT_EQ(settings.proxy_server, "  127.0.0.1:8080 ");
  const CheckResult r = checks::proxy_check(settings);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.detail.rfind("Включён системный прокси 127.0.0.1:8080. ", 0), 0u) << r.detail;

  remove();
  const auto off = platform::internet_settings();
  EXPECT_FALSE(off.proxy_enable);
  EXPECT_FALSE(off.proxy_server);
}

// ---------------------------------------------------------------------------
// Programs and adapters for the system check and autostart

TEST(Win32Run, OutputsAndExitCodeComeBack) {
  const auto cmd = platform::system_tool("cmd.exe");
  ASSERT_TRUE(cmd);
  const auto run = platform::run_captured(*cmd, {"/c", "echo captured& echo to-err 1>&2& exit 3"});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_NE(run->out.find("captured"), std::string::npos) << run->out;
  EXPECT_NE(run->err.find("to-err"), std::string::npos) << run->err;
  EXPECT_FALSE(platform::run_captured(fs::path(L"C:\\nowhere\\schtasks.exe"), {"/Query"}).ok());
  EXPECT_FALSE(platform::system_tool("no-such-tool.exe"));
}

TEST(Win32Checks, AdaptersAndRunningPrograms) {
  const auto facts = platform::network_facts();
  for (const auto& a : facts.adapters) EXPECT_FALSE(a.friendly_name.empty());
  const auto records = checks::adapter_records(facts);
  EXPECT_LE(records.size(), facts.adapters.size());
  const auto programs = platform::running_programs();
  EXPECT_NE(std::find(programs.begin(), programs.end(), "win32_platform_test.exe"), programs.end());
}

// ---------------------------------------------------------------------------
// The tray icon and the driver's service

// Explorer restarted: its new taskbar knows no icons, announces itself with
// "TaskbarCreated", and ours is put back (Windows also lets that message
// through to an elevated program; Wine has no such filter to show).
TEST(Win32Tray, IconComesBackOnANewTaskbar) {
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 0xC0);
  auto tray = platform::create_tray("Quillmesh проверка", platform::TrayPicture{16, 16, rgba, {}}, {"а", "б", "в"});
  if (!tray) GTEST_SKIP() << "no taskbar here: " << tray.error();
  const HWND window = FindWindowW(L"QuillmeshTrayWindow", nullptr);
  ASSERT_NE(window, nullptr);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"проверка");
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));  // what the old taskbar took with it
  ASSERT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  (*tray)->next_menu_event();
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon is back";
  // Announced again without losing it: still there, and notices still show.
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  (*tray)->next_menu_event();
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
  EXPECT_TRUE((*tray)->notify("Заголовок", "Текст уведомления"));
}

TEST(Win32DriverService, AMissingServiceIsNamedAsSuch) {
  const auto stopped = platform::stop_driver_service("QuillmeshNoSuchDriver");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), platform::wide::system_error_text(ERROR_SERVICE_DOES_NOT_EXIST));
}

// ---------------------------------------------------------------------------
// Thread names

TEST(Win32Threads, NameShowsInTheThreadDescription) {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) GTEST_SKIP() << "no GetThreadDescription on this system";
  std::wstring seen;
  std::thread worker([&] {
    platform::name_current_thread("socket-layer");
    PWSTR description = nullptr;
    if (SUCCEEDED(get(GetCurrentThread(), &description)) && description) {
      seen = description;
      LocalFree(description);
    }
  });
  worker.join();
  EXPECT_EQ(seen, L"socket-layer");
}

}  // namespace
