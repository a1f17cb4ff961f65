// Autostart: the task definition byte for byte, the schtasks calls against a
// stand-in of ours, and the desktop entry in a private XDG_CONFIG_HOME.

#include "logon_task.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that does not exist reads as an empty string, which
// the check that the tool never ran depends on.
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
    "    <Priority>4</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>C:\\Program Files\\Quillmesh\\quillmesh.exe</Command>\n"
    "      <Arguments>--tray</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

// The expected document is compared byte for byte, so any change in element order, indentation or
// line breaks in task_definition shows here. The user fills both the logon trigger and the
// principal, the second argument becomes the trigger's delay, and the program becomes the Exec
// command, with --tray as its argument.
TEST(TaskDefinition, WholeDocument) {
  EXPECT_EQ(logon_task::task_definition("CORP\\ivan", "PT30S", "C:\\Program Files\\Quillmesh\\quillmesh.exe"),
            kDefinition);
}

// task_user puts a backslash between domain and name. An empty domain, or one that is not valid
// text, is left out together with its backslash, while a missing name still keeps the backslash
// after the domain.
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
  // Only &, < and > are replaced, and both kinds of quote stay, which works because every value in
  // the document sits in element text. An entity already present is escaped again, "&amp;"
  // becoming "&amp;amp;", so a value must be escaped exactly once.
  EXPECT_EQ(logon_task::xml_escaped("a&b<c>d\"e'&amp;"), "a&amp;b&lt;c&gt;d\"e'&amp;amp;");
  const std::string doc = logon_task::task_definition("R&D\\<ivan>", "PT30S", "C:\\Tom & Jerry\\q.exe");
  EXPECT_NE(doc.find("      <UserId>R&amp;D\\&lt;ivan&gt;</UserId>\n"), std::string::npos);
  EXPECT_NE(doc.find("      <Command>C:\\Tom &amp; Jerry\\q.exe</Command>\n"), std::string::npos);
}

TEST(TaskDefinition, FileIsUtf16WithByteOrderMark) {
  const std::string bytes = logon_task::utf16le_file("<?xml ж😀");
  // The length is passed explicitly because the expected bytes contain zero bytes, at which a
  // plain C string would end.
  const std::string want("\xFF\xFE<\0?\0x\0m\0l\0 \0\x36\x04\x3D\xD8\x00\xDE", 20);
  EXPECT_EQ(bytes, want);
}

// --- schtasks, played by the stand-in -------------------------------------------

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, hence the writable string. The tool folder, named to
    // FAKE_SCHTASKS through FAKE_SCHTASKS_DIR, receives that program's files, and temp is where
    // enable writes the definition.
    std::string tmpl = (fs::temp_directory_path() / "qm-logon-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "tool");
    fs::create_directories(dir_ / "temp");
    setenv("FAKE_SCHTASKS_DIR", (dir_ / "tool").c_str(), 1);
    scheduler_.schtasks = FAKE_SCHTASKS;
    scheduler_.temp_folder = dir_ / "temp";
    scheduler_.user = "CORP\\ivan";
    // The path has spaces and an ampersand, to show that it is escaped in the definition.
    scheduler_.program = fs::path("/opt/Tom & Jerry/quillmesh");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each run of the tool leaves one line in this file, with its arguments joined by '|'.
  std::string calls() const { return read(dir_ / "tool" / "calls"); }
  bool temp_empty() const { return fs::is_empty(dir_ / "temp"); }
  // While this file exists, the tool refuses with the given text.
  void refuse(const std::string& text) { std::ofstream(dir_ / "tool" / "refuse") << text; }

  fs::path dir_;
  logon_task::Scheduler scheduler_;
};

TEST_F(SchedulerTest, EnableImportsTheDefinitionAndRemovesTheFile) {
  // The is_enabled checks on either side of enable account for the first and last /Query below.
  // enable itself runs a single /Create, whose /F replaces any task of the same name.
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
  // The tool kept a copy of the file it was given, because the file itself is gone by now. The
  // copy must equal the UTF-16 form of the definition for this scheduler's user and program.
  const std::string given = read(dir_ / "tool" / "given.xml");
  EXPECT_EQ(given, want);
  ASSERT_GE(given.size(), 12u);
  // The opening bytes are also compared literally, so an error that utf16le_file shares with the
  // check above still shows.
  EXPECT_EQ(given.substr(0, 12), std::string("\xFF\xFE<\0?\0x\0m\0l\0", 12));
  EXPECT_NE(logon_task::task_definition("u", "PT30S", "/opt/Tom & Jerry/quillmesh").find("Tom &amp; Jerry"),
            std::string::npos);
}

TEST_F(SchedulerTest, EnableTwiceReplacesTheTask) {
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  // A second enable succeeds on the existing task, because /F replaces it.
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  EXPECT_TRUE(logon_task::is_enabled(scheduler_));
  EXPECT_TRUE(temp_empty());
}

TEST_F(SchedulerTest, DisableWithoutTaskSucceeds) {
  // Disabling when no task exists counts as success, both before and after a real enable.
  EXPECT_TRUE(logon_task::disable(scheduler_).ok());
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  EXPECT_TRUE(logon_task::disable(scheduler_).ok());
  EXPECT_FALSE(logon_task::is_enabled(scheduler_));
}

TEST_F(SchedulerTest, RefusalCarriesBothOutputsAndLeavesNoFile) {
  refuse("ОШИБКА: Отказано в доступе.");
  const auto enabled = logon_task::enable(scheduler_);
  ASSERT_FALSE(enabled.ok());
  // The tool's output ends in a \xff byte. With no code page set it is not valid UTF-8, so it
  // shows as the three bytes at the end of the message, while the code page 866 case below trims
  // it instead.
  EXPECT_EQ(enabled.error(), "Планировщик отказал: ОШИБКА: Отказано в доступе.\xEF\xBF\xBD");
  // A refused /Create still leaves no definition file in the temp folder.
  EXPECT_TRUE(temp_empty());
  EXPECT_FALSE(logon_task::is_enabled(scheduler_));
}

// schtasks on a Russian Windows writes in code page 866, not UTF-8.
TEST_F(SchedulerTest, RefusalInTheOemCodePageIsReadable) {
  // output_code_page is the page tool_text falls back to when the output is not UTF-8.
  scheduler_.output_code_page = 866;
  // "ОШИБКА: Отказано в доступе." in CP866; the stand-in's "\xff" is a
  // no-break space there, trimmed away.
  refuse("\x8e\x98\x88\x81\x8a\x80: \x8e\xe2\xaa\xa0\xa7\xa0\xad\xae \xa2 \xa4\xae\xe1\xe2\xe3\xaf\xa5.");
  const auto enabled = logon_task::enable(scheduler_);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), "Планировщик отказал: ОШИБКА: Отказано в доступе.");
}

TEST(ToolText, Utf8KeptElseTheCodePageElseReplaced) {
  const struct {
    const char* bytes;
    std::uint32_t code_page;
    const char* text;
  } cases[] = {
      {"Готово", 866, "Готово"},               // UTF-8 already: never read twice
      {"\x83\xae\xe2\xae\xa2\xae", 866, "Готово"},  // CP866
      {"\xc3\xee\xf2\xee\xe2\xee", 1251, "Готово"},  // CP1251
      {"\x83\xae", 65001, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // not UTF-8, no other page to try
      {"\x83\xae", 999999, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a page nobody knows
      {"", 866, ""},
  };
  // Bytes that are valid UTF-8 are kept even when a code page is given; otherwise the page decodes
  // them. If no page can decode them, each bad byte becomes its own mark, so two bytes give two
  // marks, and empty input stays empty.
  for (const auto& c : cases) EXPECT_EQ(logon_task::tool_text(c.bytes, c.code_page), c.text) << c.bytes;
}

TEST_F(SchedulerTest, DisableRefusedWhileTheTaskStays) {
  ASSERT_TRUE(logon_task::enable(scheduler_).ok());
  refuse("ОШИБКА: Отказано в доступе.");
  const auto disabled = logon_task::disable(scheduler_);
  ASSERT_FALSE(disabled.ok());
  // A refused disable carries the tool's text behind the same prefix as a refused enable.
  EXPECT_EQ(disabled.error(), "Планировщик отказал: ОШИБКА: Отказано в доступе.\xEF\xBF\xBD");
}

TEST_F(SchedulerTest, MissingToolOrProgramOrFolder) {
  logon_task::Scheduler no_tool = scheduler_;
  no_tool.schtasks = dir_ / "nowhere" / "schtasks";
  // With no tool, is_enabled answers false rather than failing, while disable and enable report
  // that schtasks could not be started. rfind at position 0 checks the message only as a prefix,
  // because the reason after it comes from the system.
  EXPECT_FALSE(logon_task::is_enabled(no_tool));
  auto r = logon_task::disable(no_tool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("не удалось запустить schtasks: ", 0), 0u) << r.error();
  r = logon_task::enable(no_tool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("не удалось запустить schtasks: ", 0), 0u) << r.error();
  // Even then, no definition file is left in the temp folder.
  EXPECT_TRUE(temp_empty());

  logon_task::Scheduler no_program = scheduler_;
  // fail makes a failed program value, and enable reports its reason behind a fixed prefix.
  no_program.program = fail("нет доступа");
  r = logon_task::enable(no_program);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "не найден путь к программе: нет доступа");

  // A folder for the definition that cannot be made (a file is in the way).
  { std::ofstream(dir_ / "file") << "x"; }
  logon_task::Scheduler no_folder = scheduler_;
  // A regular file stands where a folder should be, so the folder for the definition cannot be
  // made; the error names the full path of the definition file.
  no_folder.temp_folder = dir_ / "file" / "sub";
  r = logon_task::enable(no_folder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("не записывается " + (dir_ / "file" / "sub" / "corvanel-task.xml").string() + ": ", 0), 0u)
      << r.error();
  // None of the three failing schedulers reached the tool. A missing tool records nothing, and the
  // program and folder failures stop enable before it runs schtasks.
  EXPECT_EQ(calls(), "");  // schtasks never ran
}

// --- the desktop entry ------------------------------------------------------------

// Whose desktop the entry is for, and where it goes: root started by pkexec or
// sudo writes for the user behind it, into the home the password database
// names; any other run for itself, by its environment.
TEST(DesktopEntry, PlaceFollowsTheDesktopUser) {
  // Account lookup for the cases: uid 1000 has a home and group 1001, uid 1002 has an empty home,
  // and any other uid has no account.
  const auto accounts = [](std::uint32_t uid) -> std::optional<platform::UserAccount> {
    if (uid == 1000) return platform::UserAccount{1000, 1001, "/home/ivan"};
    if (uid == 1002) return platform::UserAccount{1002, 1002, ""};
    return std::nullopt;
  };
  using Place = logon_task::EntryPlace;
  // A place written for the user carries the user's uid and the account's group, 1001, as owner; a
  // place for the process's own desktop has no owner.
  const Place ivans{{"/home/ivan", {".config", "autostart"}, "quillmesh.desktop"}, platform::FileOwner{1000, 1001}};
  const Place roots{{"/root", {".config", "autostart"}, "quillmesh.desktop"}, std::nullopt};
  const Place own_home{{"/home/u", {".config", "autostart"}, "quillmesh.desktop"}, std::nullopt};
  const Place own_xdg{{"/x/cfg", {"autostart"}, "quillmesh.desktop"}, std::nullopt};
  using S = logon_task::DesktopSession;
  const struct {
    const char* what;
    S session;
    std::optional<Place> place;
    const char* error;
  } cases[] = {
      {"pkexec", S{0, "1000", std::nullopt, std::nullopt, "/root"}, ivans, nullptr},
      {"sudo", S{0, std::nullopt, "1000", std::nullopt, "/root"}, ivans, nullptr},
      {"pkexec before sudo", S{0, "1000", "1003", std::nullopt, "/root"}, ivans, nullptr},
      {"root's XDG_CONFIG_HOME is not the user's", S{0, "1000", std::nullopt, "/root/.config", "/root"}, ivans, nullptr},
      {"a user id of 0 is root itself", S{0, "0", std::nullopt, std::nullopt, "/root"}, roots, nullptr},
      {"a user id that is not a number", S{0, "ivan", "10x", std::nullopt, "/root"}, roots, nullptr},
      {"a bad PKEXEC_UID leaves SUDO_UID", S{0, "-1000", "1000", std::nullopt, "/root"}, ivans, nullptr},
      {"beyond 32 bits", S{0, "4294967296", std::nullopt, std::nullopt, "/root"}, roots, nullptr},
      {"no such user", S{0, "1003", std::nullopt, std::nullopt, "/root"}, std::nullopt, "нет пользователя 1003"},
      {"a user without a home", S{0, "1002", std::nullopt, std::nullopt, "/root"}, std::nullopt,
       "у пользователя 1002 нет домашней папки"},
      {"not root: the variables are someone else's", S{1000, "1003", "1003", std::nullopt, "/home/u"}, own_home, nullptr},
      {"XDG_CONFIG_HOME", S{1000, std::nullopt, std::nullopt, "/x/cfg", "/home/u"}, own_xdg, nullptr},
      {"an empty XDG_CONFIG_HOME", S{1000, std::nullopt, std::nullopt, "", "/home/u"}, own_home, nullptr},
      {"a relative XDG_CONFIG_HOME", S{1000, std::nullopt, std::nullopt, "relative", "/home/u"}, own_home, nullptr},
      {"no HOME", S{1000, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, "не задан HOME"},
      {"a relative HOME", S{1000, std::nullopt, std::nullopt, std::nullopt, "home"}, std::nullopt, "не задан HOME"},
  };
  // A session holds the effective uid, PKEXEC_UID, SUDO_UID, XDG_CONFIG_HOME and HOME. As root,
  // PKEXEC_UID is tried before SUDO_UID, a value that is not a plain number within 32 bits is
  // passed over, and an id of 0 gives root's own place. Otherwise the home comes from the
  // accounts, and root's XDG_CONFIG_HOME is ignored. When not root, both ids are ignored,
  // XDG_CONFIG_HOME counts only if it is absolute, and a missing or relative HOME is an error.
  for (const auto& c : cases) {
    const auto place = logon_task::entry_place(c.session, accounts);
    if (c.place) {
      ASSERT_TRUE(place.ok()) << c.what << ": " << place.error();
      EXPECT_EQ(*place, *c.place) << c.what;
    } else {
      ASSERT_FALSE(place.ok()) << c.what;
      EXPECT_EQ(place.error(), c.error) << c.what;
    }
  }
  // path() joins the base, the folder names and the file name in that order.
  EXPECT_EQ(ivans.file.path(), fs::path("/home/ivan/.config/autostart/quillmesh.desktop"));
}

TEST(DesktopEntry, ExecQuotesTheProgram) {
  const std::string text = logon_task::entry_text("/opt/a b/\"q\"$%\\x");
  EXPECT_NE(text.find("\nExec=\"/opt/a b/\\\\\"q\\\\\"\\\\$%%\\\\\\\\x\" --tray\n"), std::string::npos) << text;
  // The text must begin with the group header and the Type line, which rfind at position 0 checks.
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  // A line break in the path cannot start a key of its own.
  EXPECT_EQ(logon_task::entry_text("/opt/a\nHidden=true").find("\nHidden=true"), std::string::npos);
}

TEST(DesktopEntry, EnableDisableInPrivateConfigHome) {
  std::string tmpl = (fs::temp_directory_path() / "qm-xdg-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  logon_task::DesktopAutostart a;
  // Under root the uid passed is 1, so the place is worked out as for an ordinary user. The
  // absolute XDG_CONFIG_HOME pointing at the temporary folder is used, and the empty accounts
  // function is never needed.
  a.place = logon_task::entry_place({geteuid() == 0 ? 1u : geteuid(), {}, {}, dir.string(), {}}, {});
  a.program = fs::path("/opt/quillmesh/quillmesh");
  EXPECT_FALSE(logon_task::is_enabled(a));
  EXPECT_TRUE(logon_task::disable(a).ok());
  // Disabling before any entry exists succeeds, and a second enable overwrites the first.
  ASSERT_TRUE(logon_task::enable(a).ok());
  ASSERT_TRUE(logon_task::enable(a).ok());
  EXPECT_TRUE(logon_task::is_enabled(a));
  EXPECT_EQ(read(dir / "autostart" / "quillmesh.desktop"), logon_task::entry_text("/opt/quillmesh/quillmesh"));
  // The entry is readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir / "autostart" / "quillmesh.desktop").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(logon_task::disable(a).ok());
  EXPECT_FALSE(logon_task::is_enabled(a));
  // Nothing but the folder is left behind.
  EXPECT_TRUE(fs::is_empty(dir / "autostart"));

  // The platform's own calls read XDG_CONFIG_HOME from the environment
  // (when not root, or root without a desktop user behind it).
  unsetenv("PKEXEC_UID");
  unsetenv("SUDO_UID");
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
  a.program = fs::path("/opt/quillmesh/quillmesh");
  a.place = fail("не задан HOME");
  // With the place failed there is no real path to name, so the message shows the home-relative
  // default path followed by the place's reason.
  EXPECT_EQ(logon_task::enable(a).error(), "не записывается ~/.config/autostart/quillmesh.desktop: не задан HOME");
  fs::remove_all(dir);
}

// Root making the entry in a user's home: every name below the home is the
// user's to change, so a link there is refused (or, for the entry itself,
// replaced), and what is made is the user's.
TEST(DesktopEntry, RootWritesTheUsersEntryAsTheUsersAndFollowsNoLink) {
  // Giving files to another uid needs root, so the test runs only as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // The owner is handed to the place directly, so these ids need no account.
  constexpr std::uint32_t kUser = 54321, kGroup = 54322;
  // lstat reads a link's own owner, not its target's.
  const auto owner_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return std::pair<std::uint32_t, std::uint32_t>{st.st_uid, st.st_gid};
  };
  const std::pair<std::uint32_t, std::uint32_t> user{kUser, kGroup}, root{0, 0};

  enum class Layout { Empty, ConfigIsTheUsers, ConfigIsALink, AutostartIsALink, EntryIsALink, EntryIsAFile };
  const struct {
    const char* what;
    Layout layout;
    const char* error;  // after "не записывается <entry>: "; nullptr when written
  } cases[] = {
      {"nothing there yet", Layout::Empty, nullptr},
      {"the user's own .config", Layout::ConfigIsTheUsers, nullptr},
      {".config is a link", Layout::ConfigIsALink, ".config — ссылка, а не папка"},
      {"autostart is a link", Layout::AutostartIsALink, ".config/autostart — ссылка, а не папка"},
      {"the entry is a link", Layout::EntryIsALink, nullptr},
      {"an entry from before", Layout::EntryIsAFile, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tmpl = (fs::temp_directory_path() / "qm-home-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path top = tmpl;
    // victim is a root-owned folder and file that every link points to. After each case both must
    // be unchanged, and the folder must still hold only the file.
    const fs::path home = top / "ivan", victim = top / "root-only", victim_file = victim / "secret";
    fs::create_directories(home);
    fs::create_directories(victim);
    std::ofstream(victim_file) << "root's";
    // The home belongs to the user, so every name under it is the user's to change.
    ASSERT_EQ(chown(home.c_str(), kUser, kGroup), 0);
    const fs::path config = home / ".config", autostart = config / "autostart", entry = autostart / "quillmesh.desktop";
    switch (c.layout) {
      case Layout::Empty: break;
      case Layout::ConfigIsTheUsers:
        fs::create_directories(config);
        ASSERT_EQ(chown(config.c_str(), kUser, kGroup), 0);
        break;
      case Layout::ConfigIsALink: fs::create_directory_symlink(victim, config); break;
      case Layout::AutostartIsALink:
        fs::create_directories(config);
        fs::create_directory_symlink(victim, autostart);
        break;
      case Layout::EntryIsALink:
        fs::create_directories(autostart);
        fs::create_symlink(victim_file, entry);
        break;
      case Layout::EntryIsAFile:
        fs::create_directories(autostart);
        std::ofstream(entry) << "old";
        break;
    }

    logon_task::DesktopAutostart a;
    a.place = logon_task::EntryPlace{{home, {".config", "autostart"}, "quillmesh.desktop"},
                                     platform::FileOwner{kUser, kGroup}};
    a.program = fs::path("/opt/quillmesh/quillmesh");
    const auto written = logon_task::enable(a);
    if (c.error) {
      ASSERT_FALSE(written.ok());
      // A link at .config or at autostart stops enable. The error gives the entry's path, then the
      // link's path under the home with the reason, and afterwards is_enabled is false and disable
      // fails as well.
      EXPECT_EQ(written.error(), "не записывается " + entry.string() + ": " + (home / c.error).string());
      EXPECT_FALSE(logon_task::is_enabled(a));
      EXPECT_FALSE(logon_task::disable(a).ok());
    } else {
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_TRUE(logon_task::is_enabled(a));
      // symlink_status looks at the entry itself: a link found there must have been replaced by a
      // regular file owned by the user with mode 0600.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
      EXPECT_EQ(read(entry), logon_task::entry_text("/opt/quillmesh/quillmesh"));
      EXPECT_EQ(owner_of(entry), user);
      EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      // Folders made here are the user's, 0700; one that was there keeps its owner.
      const bool autostart_made = c.layout == Layout::Empty || c.layout == Layout::ConfigIsTheUsers;
      // In the Empty and ConfigIsTheUsers layouts .config ends up the user's and enable makes
      // autostart; in the layouts with an entry already in place, the test made both folders as
      // root.
      EXPECT_EQ(owner_of(config), autostart_made ? user : root);
      EXPECT_EQ(owner_of(autostart), autostart_made ? user : root);
      if (autostart_made) EXPECT_EQ(fs::status(autostart).permissions() & fs::perms::all, fs::perms::owner_all);
      ASSERT_TRUE(logon_task::disable(a).ok());
      // disable removes the entry, and the check does not follow any link.
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
      EXPECT_FALSE(logon_task::is_enabled(a));
    }
    // Whatever a link pointed at is as it was.
    EXPECT_EQ(read(victim_file), "root's");
    EXPECT_EQ(owner_of(victim_file), root);
    EXPECT_EQ(owner_of(victim), root);
    // Counting the folder's entries shows it still holds only the one file.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    fs::remove_all(top);
  }

  // A link the user made as the entry is no entry, and disabling removes
  // the link alone.
  std::string tmpl = (fs::temp_directory_path() / "qm-home-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path top = tmpl;
  fs::create_directories(top / "ivan" / ".config" / "autostart");
  std::ofstream(top / "target") << "kept";
  fs::create_symlink(top / "target", top / "ivan" / ".config" / "autostart" / "quillmesh.desktop");
  logon_task::DesktopAutostart a;
  a.place = logon_task::EntryPlace{{top / "ivan", {".config", "autostart"}, "quillmesh.desktop"},
                                   platform::FileOwner{kUser, kGroup}};
  EXPECT_FALSE(logon_task::is_enabled(a));
  ASSERT_TRUE(logon_task::disable(a).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(top / "ivan" / ".config" / "autostart" / "quillmesh.desktop")));
  // The target is read after disable to show that removing the link left the file it pointed at as
  // it was.
  EXPECT_EQ(read(top / "target"), "kept");
  fs::remove_all(top);
}

}  // namespace
