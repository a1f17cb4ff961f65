#pragma once
// Starting the program at the user's logon, in tray mode. On Windows a Task
// Scheduler task ("Corvanel Autostart") managed with schtasks: the task's XML
// definition is built here, written to a temporary file, imported and the
// file removed again. On Linux the desktop's own autostart: an XDG entry
// quillmesh.desktop for the desktop user (also when the window runs as
// root), made as that user's file. Failures come back as one message for the
// settings page; nothing is retried.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/run.h"
#include "platform/user_files.h"
#include "result.h"

namespace logon_task {

inline constexpr std::string_view kTaskName = "Corvanel Autostart";
inline constexpr std::string_view kDefinitionFile = "corvanel-task.xml";
inline constexpr std::string_view kStartDelay = "PT30S";
inline constexpr std::string_view kTrayArgument = "--tray";
inline constexpr std::string_view kEntryFile = "quillmesh.desktop";
// The router runs at normal priority: the scheduler's default, 7, is below
// normal with low I/O priority, and the helper would inherit it.
inline constexpr int kTaskPriority = 4;

// --- the task definition (pure) ----------------------------------------------

// "domain\name" when the domain is set and not empty, else the name; a value
// that is missing or not valid UTF-8 counts as empty.
std::string task_user(const std::optional<std::string>& domain, const std::optional<std::string>& name);

// "&", "<", ">" as entities (in that order); quotes stay.
std::string xml_escaped(std::string_view text);

// The task's XML as UTF-8: two-space indentation, one element per line, "\n"
// line ends; the user and the command are escaped here.
std::string task_definition(std::string_view user, std::string_view delay, std::string_view command);

// The bytes of the definition file: FF FE, then the text in UTF-16 LE.
std::string utf16le_file(std::string_view text);

// A console tool's output as text: kept when it is UTF-8, else read in
// `code_page` (on Windows schtasks writes in the OEM code page: 866 on a
// Russian system), else with invalid sequences replaced.
std::string tool_text(std::string_view bytes, std::uint32_t code_page);

// "Планировщик отказал: {}{}" with both outputs as tool_text reads them,
// trimmed.
std::string refusal(std::string_view out, std::string_view err, std::uint32_t code_page = platform::kUtf8CodePage);

// --- Task Scheduler through schtasks -----------------------------------------

struct Scheduler {
  std::filesystem::path schtasks;     // the tool to run
  std::filesystem::path temp_folder;  // where the definition file is written
  std::string user;                   // as task_user gives it
  Result<std::filesystem::path> program = fail("");  // the running executable, or why not
  std::uint32_t output_code_page = platform::kUtf8CodePage;  // what schtasks writes in when not UTF-8
};

// The system's own: schtasks.exe from the system folder, the temporary
// folder, USERDOMAIN and USERNAME, the running executable, the code page of
// the console tools.
Scheduler system_scheduler();

// schtasks /Query /TN "Corvanel Autostart": true when it ran and exited with 0.
bool is_enabled(const Scheduler& scheduler);

// Writes the definition, imports it with /Create ... /F (replacing a task
// that exists) and removes the file, whatever schtasks answered.
Result<void> enable(const Scheduler& scheduler);

// schtasks /Delete; a task that does not exist counts as removed.
Result<void> disable(const Scheduler& scheduler);

// --- the XDG autostart entry ---------------------------------------------------

// What this run knows about the desktop it serves.
struct DesktopSession {
  std::uint32_t effective_user = 0;
  std::optional<std::string> pkexec_uid;  // PKEXEC_UID
  std::optional<std::string> sudo_uid;    // SUDO_UID
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
};

using AccountLookup = std::function<std::optional<platform::UserAccount>(std::uint32_t)>;

// Where the entry lives and whose it is.
struct EntryPlace {
  platform::FileBelow file;
  std::optional<platform::FileOwner> owner;  // the desktop user, when not the running one
  bool operator==(const EntryPlace&) const = default;
};

// Root started by pkexec or sudo for a user (PKEXEC_UID, else SUDO_UID: a
// decimal user id other than 0) writes into that user's home as the password
// database gives it, ".config/autostart/quillmesh.desktop", as that user's
// file. Any other run: its own $XDG_CONFIG_HOME when absolute, else
// $HOME/.config, then "autostart/quillmesh.desktop". Otherwise why there is
// no place.
Result<EntryPlace> entry_place(const DesktopSession& session, const AccountLookup& account);

// The entry's text: it starts `program` with "--tray", 30 s after logon.
std::string entry_text(std::string_view program);

struct DesktopAutostart {
  Result<EntryPlace> place = fail("");
  Result<std::filesystem::path> program = fail("");
};

// The place from this run's user, environment and the password database;
// the running executable.
DesktopAutostart system_desktop_autostart();

// The switch reads the same place the entry is written to.
bool is_enabled(const DesktopAutostart& autostart);
Result<void> enable(const DesktopAutostart& autostart);
Result<void> disable(const DesktopAutostart& autostart);

// --- this platform's own --------------------------------------------------------

// Windows: the scheduled task; Linux: the desktop entry.
bool is_enabled();
Result<void> enable();
Result<void> disable();

}  // namespace logon_task
