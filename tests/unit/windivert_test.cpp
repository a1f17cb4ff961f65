// Binding to the packet driver library: load checks and the error texts.
// Nothing in this process ever loads successfully (the binding keeps the
// first success for good); successes run in child processes.

#include "windivert.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A folder of its own with copies of a built library as "WinDivert.dll",
// with or without the driver file.
class DivertFolder {
 public:
  // Each folder name joins the pid and an atomic serial, so folders made in this process, and in
  // the child processes that EXPECT_EXIT starts, never collide. A null library leaves the folder
  // without a DLL.
  explicit DivertFolder(const char* library, bool with_driver = true) {
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() / ("qm-windivert-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    fs::create_directories(dir_);
    if (library) fs::copy_file(library, dll());
    if (with_driver) std::ofstream(dir_ / "WinDivert64.sys").put('\0');
  }
  ~DivertFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dll() const { return dir_ / "WinDivert.dll"; }
  fs::path dir() const { return dir_; }
  // True when the dynamic loader has this file mapped.
  bool mapped() const {
    void* lib = dlopen(dll().c_str(), RTLD_NOW | RTLD_NOLOAD);
    // dlclose releases the reference that the RTLD_NOLOAD dlopen added, so this check does not
    // keep the library loaded.
    if (lib) dlclose(lib);
    return lib != nullptr;
  }

 private:
  fs::path dir_;
};

TEST(WinDivertLoad, MissingFileIsNamedAsGiven) {
  DivertFolder folder(nullptr);
  const auto result = windivert::load(folder.dll());
  ASSERT_FALSE(result.ok());
  // The error names the path exactly as it was passed to load.
  EXPECT_EQ(result.error(), "не найден файл " + folder.dll().string());
}

TEST(WinDivertLoad, MissingDriverFailsBeforeTheLibraryIsLoaded) {
  DivertFolder folder(FAKE_DIVERT_FULL, false);
  const auto result = windivert::load(folder.dll());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "рядом с DLL нет драйвера " + (folder.dir() / "WinDivert64.sys").string() +
                                " — WinDivert ищет его в своей папке");
  // The driver file is checked before the library is loaded, so a failure here leaves nothing
  // mapped.
  EXPECT_FALSE(folder.mapped());
}

TEST(WinDivertLoad, MissingFunctionIsTheFirstInTableOrderAndTheLibraryStaysLoaded) {
  struct Case {
    const char* library;
    const char* error;
  } const cases[] = {
      {FAKE_DIVERT_NO_SHUTDOWN, "в DLL нет функции WinDivertShutdown"},
      {FAKE_DIVERT_NO_OPEN_NO_SHUTDOWN, "в DLL нет функции WinDivertOpen"},
  };
  for (const auto& c : cases) {
    DivertFolder folder(c.library);
    const auto result = windivert::load(folder.dll());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // After a missing-function failure the library stays mapped, though nothing is bound to it.
    EXPECT_TRUE(folder.mapped());
  }
}

TEST(WinDivertLoad, FileThatIsNoLibraryGivesTheLoaderCode) {
  DivertFolder folder(nullptr);
  std::ofstream(folder.dll()) << "MZ not really";
  const auto result = windivert::load(folder.dll());
  ASSERT_FALSE(result.ok());
  const std::string prefix = "LoadLibrary(" + folder.dll().string() + ") не удалась, код ";
  // The message ends with the loader's error code, which must be one or more decimal digits.
  ASSERT_EQ(result.error().substr(0, prefix.size()), prefix);
  const std::string code = result.error().substr(prefix.size());
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
}

TEST(WinDivertLoad, FailureLeavesNothingBoundAndMayBeRetried) {
  // A successful load is kept for the rest of the process, so this runs in a child process. There,
  // a failed load must not block the next, good one.
  EXPECT_EXIT(
      {
        DivertFolder missing(nullptr);
        DivertFolder good(FAKE_DIVERT_FULL);
        const bool failed = !windivert::load(missing.dll()).ok();
        const bool loaded = windivert::load(good.dll()).ok();
        std::exit(failed && loaded ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Once a load has succeeded, later calls return success without checking files or functions:
// deleted files and a library missing a function both pass.
TEST(WinDivertLoad, SecondLoadAfterSuccessChecksNothing) {
  EXPECT_EXIT(
      {
        bool again = false;
        {
          DivertFolder folder(FAKE_DIVERT_FULL);
          if (!windivert::load(folder.dll()).ok()) std::exit(1);
          fs::remove(folder.dir() / "WinDivert64.sys");
          fs::remove(folder.dll());
          again = windivert::load(folder.dll()).ok();
        }
        // Even a library without functions would not replace the table.
        DivertFolder other(FAKE_DIVERT_NO_SHUTDOWN);
        std::exit(again && windivert::load(other.dll()).ok() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(WinDivertLoad, WrapperWithoutLoadStopsTheProgram) {
  // No load has succeeded in this process, so any wrapper stops the program with this message.
  EXPECT_DEATH(windivert::shutdown(windivert::DivertHandle{}),
               "WinDivert не загружен — сначала вызовите windivert::load");
  EXPECT_DEATH((void)windivert::open(windivert::kFilterNetwork, windivert::Layer::Network, 900, 0),
               "WinDivert не загружен");
}

// 1060 and 1753 share the message about the filtering service. Codes with no message of their own,
// including 0, 1058 and the largest 32-bit value, get a general message with the number.
TEST(WinDivertOpenErrors, EachCodeHasItsMessage) {
  const std::string filter(windivert::kFilterNetwork);
  struct Case {
    std::uint32_t code;
    std::string text;
  } const cases[] = {
      {2, "рядом с WinDivert.dll не найден драйвер WinDivert64.sys"},
      {5, "нет прав администратора — запустите программу с повышением"},
      {87, "драйвер отверг фильтр: " + filter},
      {577, "Windows отвергла подпись драйвера WinDivert64.sys"},
      {1275, "загрузку драйвера заблокировал антивирус или политика Windows"},
      {654, "загружен драйвер WinDivert другой версии, и остановить его не удалось — перезагрузите компьютер или "
            "остановите службу драйвера (sc stop WinDivert)"},
      {1060, "выключена служба Windows «Служба базовой фильтрации» (BFE) — включите её и запустите программу снова"},
      {1753, "выключена служба Windows «Служба базовой фильтрации» (BFE) — включите её и запустите программу снова"},
      {0, "WinDivertOpen: код 0"},
      {1058, "WinDivertOpen: код 1058"},
      {4294967295u, "WinDivertOpen: код 4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(windivert::open_error_text(c.code, filter), c.text) << c.code;
}

}  // namespace

TEST(WinDivertSocketAddress, OnlyTheMappedFormIsIpv4) {
  // Words lowest first, as the driver fills them.
  struct Case {
    const char* what;
    std::uint32_t words[4];
    bool allow_zero;
    // The mapped form needs word 1 to be 0x0000FFFF and words 2 and 3 to be zero. Word 0 is then
    // the IPv4 address, and it may be 0 only when allow_zero is set.
    std::optional<std::uint32_t> ipv4;
  } const cases[] = {
      {"::ffff:203.0.113.5", {0xCB007105u, 0x0000FFFFu, 0, 0}, false, 0xCB007105u},
      {"::1, the IPv6 loopback", {1, 0, 0, 0}, false, std::nullopt},
      {"0.0.0.1 with a zero second word", {1, 0, 0, 0}, true, std::nullopt},
      {"::ffff:0.0.0.0 as a remote", {0, 0x0000FFFFu, 0, 0}, false, std::nullopt},
      {"::ffff:0.0.0.0 as a local address", {0, 0x0000FFFFu, 0, 0}, true, 0u},
      {"2001:db8::5", {5, 0, 0, 0x20010DB8u}, false, std::nullopt},
      {"::ffff:1.2.3.4 with a stray high word", {0x01020304u, 0x0000FFFFu, 1, 0}, false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(windivert::mapped_ipv4(c.words, c.allow_zero), c.ipv4) << c.what;
}
