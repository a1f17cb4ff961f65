// Autostart: the task definition byte for byte, the schtasks calls against a
// stand-in of ours, and the desktop entry in a private XDG_CONFIG_HOME.

#include "logon_task.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole document for user "CORP\ivan" and "C:\Program Files\Quillmesh\quillmesh.exe".
constexpr const char* kDefinition =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Description>Quillmesh: выборочная отправка трафика через SOCKS5</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <LogonTrigger>\n"
    "      <Enabled>true</Enabled>\n"
    "      <UserId>CORP\\ivan</UserId>\n"
    "      <Delay>PT30S</Delay>\n"
    "    </LogonTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>CORP\\ivan</UserId>\n"
    "      <LogonType>InteractiveToken</LogonType>\n"
    "      <RunLevel>HighestAvailable</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <IdleSettings>\n"
    "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
    "      <RestartOnIdle>false</RestartOnIdle>\n"
    "    </IdleSettings>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
    "    <WakeToRun>false</WakeToRun>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>C:\\Program Files\\Quillmesh\\quillmesh.exe</Command>\n"
    "      <Arguments>--tray</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

TEST(TaskDefinition, WholeDocument) {
  EXPECT_EQ(logon_task::task_definition("CORP\\ivan", "PT30S", "C:\\Program Files\\Quillmesh\\quillmesh.exe"),
            kDefinition);
}

TEST(TaskDefinition, UserFromDomainAndName) {
  const struct {
    std::optional<std::string> domain, name;
    const char* user;
  } cases[] = {
      {"CORP", "ivan", "CORP\\ivan"},
      {std::nullopt, "ivan", "ivan"},
      {"", "ivan", "ivan"},
      {"\xff\xfe", "ivan", "ivan"},  // not valid text: as if missing
      {"CORP", std::nullopt, "CORP\\"},
      {"ДОМЕН", "Иван", "ДОМЕН\\Иван"},
  };
  for (const auto& c : cases) EXPECT_EQ(logon_task::task_user(c.domain, c.name), c.user);
}

TEST(TaskDefinition, ValuesEscapedQuotesKept) {
  EXPECT_EQ(logon_task::xml_escaped("a&b<c>d\"e'&amp;"), "a&amp;b&lt;c&gt;d\"e'&amp;amp;");
  const std::string doc = logon_task::task_definition("R&D\\<ivan>", "PT30S", "C:\\Tom & Jerry\\q.exe");
  EXPECT_NE(doc.find("      <UserId>R&amp;D\\&lt;ivan&gt;</UserId>\n"), std::string::npos);
  EXPECT_NE(doc.find("      <Command>C:\\Tom &amp; Jerry\\q.exe</Command>\n"), std::string::npos);
}

TEST(TaskDefinition, FileIsUtf16WithByteOrderMark) {
  const std::string bytes = logon_task::utf16le_file("<?xml ж😀");
  const std::string want("\xFF\xFE<\0?\0x\0m\0l\0 \0\x36\x04\x3D\xD8\x00\xDE", 20);
  EXPECT_EQ(bytes, want);
}

// --- schtasks, played by the stand-in -------------------------------------------

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-logon-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "tool");
    fs::create_directories(dir_ / "temp");
    setenv("FAKE_SCHTASKS_DIR", (dir_ / "tool").c_str(), 1);
    scheduler_.schtasks = FAKE_SCHTASKS;
    scheduler_.temp_folder = dir_ / "temp";
    scheduler_.user = "CORP\\ivan";
    scheduler_.program = fs::path("/opt/Tom & Jerry/quillmesh");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string calls() const { return read(dir_ / "tool" / "calls"); }
  bool temp_empty() const { return fs::is_empty(dir_ / "temp"); }
  void refuse(const std::string& text) { std::ofstream(dir_ / "tool" / "refuse") << text; }

  fs::path dir_;
  logon_task::Scheduler scheduler_;
};

TEST_F(SchedulerTest, EnableImportsTheDefinitionAndRemovesTheFile) {
  EXPECT_FALSE(logon_task::is_enabled(scheduler_));
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  EXPECT_TRUE(logon_task::is_enabled(scheduler_));
  EXPECT_TRUE(temp_empty());

  const std::string file = (dir_ / "temp" / "corvanel-task.xml").string();
  EXPECT_EQ(calls(), "/Query|/TN|Corvanel Autostart\n"
                     "/Create|/TN|Corvanel Autostart|/XML|" + file + "|/F\n"
                     "/Query|/TN|Corvanel Autostart\n");
  const std::string want = logon_task::utf16le_file(
      logon_task::task_definition("CORP\\ivan", "PT30S", "/opt/Tom & Jerry/quillmesh"));
  const std::string given = read(dir_ / "tool" / "given.xml");
  EXPECT_EQ(given, want);
  ASSERT_GE(given.size(), 12u);
  EXPECT_EQ(given.substr(0, 12), std::string("\xFF\xFE<\0?\0x\0m\0l\0", 12));
  EXPECT_NE(logon_task::task_definition("u", "PT30S", "/opt/Tom & Jerry/quillmesh").find("Tom &amp; Jerry"),
            std::string::npos);
}

TEST_F(SchedulerTest, EnableTwiceReplacesTheTask) {
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  EXPECT_TRUE(logon_task::is_enabled(scheduler_));
  EXPECT_TRUE(temp_empty());
}

TEST_F(SchedulerTest, DisableWithoutTaskSucceeds) {
  EXPECT_TRUE(logon_task::disable(scheduler_).ok());
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  EXPECT_TRUE(logon_task::disable(scheduler_).ok());
  EXPECT_FALSE(logon_task::is_enabled(scheduler_));
}

TEST_F(SchedulerTest, RefusalCarriesBothOutputsAndLeavesNoFile) {
  refuse("ОШИБКА: Отказано в доступе.");
  const auto enabled = logon_task::enable(scheduler_);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "Планировщик отказал: ОШИБКА: Отказано в доступе.\xEF\xBF\xBD");
  EXPECT_TRUE(temp_empty());
  EXPECT_FALSE(logon_task::is_enabled(scheduler_));
}

TEST_F(SchedulerTest, DisableRefusedWhileTheTaskStays) {
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  refuse("ОШИБКА: Отказано в доступе.");
  const auto disabled = logon_task::disable(scheduler_);
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error(), "Планировщик отказал: ОШИБКА: Отказано в доступе.\xEF\xBF\xBD");
}

TEST_F(SchedulerTest, MissingToolOrProgramOrFolder) {
  logon_task::Scheduler no_tool = scheduler_;
  no_tool.schtasks = dir_ / "nowhere" / "schtasks";
  EXPECT_FALSE(logon_task::is_enabled(no_tool));
  auto r = logon_task::disable(no_tool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("не удалось запустить schtasks: ", 0), 0u) << r.error();
  r = logon_task::enable(no_tool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("не удалось запустить schtasks: ", 0), 0u) << r.error();
  EXPECT_TRUE(temp_empty());

  logon_task::Scheduler no_program = scheduler_;
  no_program.program = fail("нет доступа");
  r = logon_task::enable(no_program);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "не найден путь к программе: нет доступа");

  // A folder for the definition that cannot be made (a file is in the way).
  { std::ofstream(dir_ / "file") << "x"; }
  logon_task::Scheduler no_folder = scheduler_;
  no_folder.temp_folder = dir_ / "file" / "sub";
  r = logon_task::enable(no_folder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("не записывается " + (dir_ / "file" / "sub" / "corvanel-task.xml").string() + ": ", 0), 0u)
      << r.error();
  EXPECT_EQ(calls(), "");  // schtasks never ran
}

// --- the desktop entry ------------------------------------------------------------

TEST(DesktopEntry, PathFollowsXdgConfigHome) {
  EXPECT_EQ(logon_task::entry_path("/x/cfg", "/home/u"), fs::path("/x/cfg/autostart/quillmesh.desktop"));
  EXPECT_EQ(logon_task::entry_path(std::nullopt, "/home/u"), fs::path("/home/u/.config/autostart/quillmesh.desktop"));
  EXPECT_EQ(logon_task::entry_path("", "/home/u"), fs::path("/home/u/.config/autostart/quillmesh.desktop"));
  EXPECT_EQ(logon_task::entry_path("relative", "/home/u"), fs::path("/home/u/.config/autostart/quillmesh.desktop"));
  EXPECT_EQ(logon_task::entry_path(std::nullopt, std::nullopt), std::nullopt);
}

TEST(DesktopEntry, ExecQuotesTheProgram) {
  const std::string text = logon_task::entry_text("/opt/a b/\"q\"$%\\x");
  EXPECT_NE(text.find("\nExec=\"/opt/a b/\\\\\"q\\\\\"\\\\$%%\\\\\\\\x\" --tray\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  // A line break in the path cannot start a key of its own.
  EXPECT_EQ(logon_task::entry_text("/opt/a\nHidden=true").find("\nHidden=true"), std::string::npos);
}

TEST(DesktopEntry, EnableDisableInPrivateConfigHome) {
  std::string tmpl = (fs::temp_directory_path() / "qm-xdg-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  logon_task::DesktopAutostart a;
  a.entry = logon_task::entry_path(dir.string(), std::nullopt);
  a.program = fs::path("/opt/quillmesh/quillmesh");
  EXPECT_FALSE(logon_task::is_enabled(a));
  EXPECT_TRUE(logon_task::disable(a).ok());
  ASSERT_TRUE(logon_task::enable(a).ok());
  ASSERT_TRUE(logon_task::enable(a).ok());
  EXPECT_TRUE(logon_task::is_enabled(a));
  EXPECT_EQ(read(dir / "autostart" / "quillmesh.desktop"), logon_task::entry_text("/opt/quillmesh/quillmesh"));
  EXPECT_TRUE(logon_task::disable(a).ok());
  EXPECT_FALSE(logon_task::is_enabled(a));

  // The platform's own calls read XDG_CONFIG_HOME from the environment.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ASSERT_TRUE(logon_task::enable().ok());
  EXPECT_TRUE(fs::exists(dir / "autostart" / "quillmesh.desktop"));
  EXPECT_TRUE(logon_task::is_enabled());
  EXPECT_TRUE(logon_task::disable().ok());
  EXPECT_FALSE(logon_task::is_enabled());

  a.program = fail("нет доступа");
  const auto r = logon_task::enable(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "не найден путь к программе: нет доступа");
  fs::remove_all(dir);
}

}  // namespace
