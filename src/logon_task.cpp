/*
 * Sets up starting at logon, on each platform. On Windows a Scheduler record gathers the schtasks
 * path, a folder for the definition file, the task user and the executable. enable builds the task
 * XML, writes it as UTF-16 LE with a byte-order mark, imports it with schtasks /Create /F and
 * deletes the file. disable deletes the task and counts a task that is already gone as success. On
 * Linux, entry_place decides where the desktop entry goes and whose file it is, entry_text builds
 * its contents, and the platform's file helpers write or remove it. The functions without
 * parameters at the end build the system's record on each call.
 */
#include "logon_task.h"

#include <fmt/format.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "paths.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/run.h"
#include "platform/user_files.h"
#include "text.h"

namespace logon_task {

namespace {

constexpr std::string_view kDescription = "Quillmesh: выборочная отправка трафика через SOCKS5";

std::string valid_or_empty(const std::optional<std::string>& value) {
  // A missing value or one that is not valid UTF-8 becomes empty, so task_user falls back to the
  // name alone.
  if (!value || !text::is_valid_utf8(*value)) return {};
  return *value;
}

Result<platform::ProgramOutput> run_schtasks(const Scheduler& scheduler, std::vector<std::string> args) {
  auto run = platform::run_captured(scheduler.schtasks, args);
  // Only a failure to start the tool becomes an error here; a run that started is returned with
  // its exit code, which the callers check.
  if (!run) return fail(fmt::format("не удалось запустить schtasks: {}", run.error()));
  return run;
}

// A desktop entry's Exec argument: quoted, with the characters the quoting
// reserves escaped, and "%" doubled so that it is no field code.
std::string exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (const char c : arg) {
    // Example: the argument 50%"x becomes "50%%\"x": the quote gets a backslash and the percent
    // sign is doubled.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A string value of a desktop entry: backslashes and control characters
// escaped, so that a path cannot end the line.
std::string entry_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A user id as pkexec and sudo write it: decimal digits, within 32 bits.
std::optional<std::uint32_t> user_id(const std::optional<std::string>& text) {
  // More than 10 digits can never fit in 32 bits; with at most 10 digits, the 64-bit sum below
  // cannot overflow.
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Example: "4294967296" has 10 digits but exceeds UINT32_MAX, so it is rejected.
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Only a leading "/" counts; a missing or empty value is not absolute.
bool absolute(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

}  // namespace

std::string task_user(const std::optional<std::string>& domain, const std::optional<std::string>& name) {
  const std::string d = valid_or_empty(domain);
  const std::string n = valid_or_empty(name);
  return d.empty() ? n : d + "\\" + n;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // Each character is replaced only once, so an "&" that is already in an entity is not
      // escaped a second time.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string task_definition(std::string_view user, std::string_view delay, std::string_view command) {
  const std::string u = xml_escaped(user);
  const std::string c = xml_escaped(command);
  std::string x;
  // The declared UTF-16 matches the bytes that utf16le_file makes from this text before schtasks
  // reads it.
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo>\n";
  x += fmt::format("    <Description>{}</Description>\n", kDescription);
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n";
  x += "    <LogonTrigger>\n";
  x += "      <Enabled>true</Enabled>\n";
  x += fmt::format("      <UserId>{}</UserId>\n", u);
  x += fmt::format("      <Delay>{}</Delay>\n", delay);
  x += "    </LogonTrigger>\n";
  x += "  </Triggers>\n";
  x += "  <Principals>\n";
  x += "    <Principal id=\"Author\">\n";
  x += fmt::format("      <UserId>{}</UserId>\n", u);
  x += "      <LogonType>InteractiveToken</LogonType>\n";
  // With HighestAvailable, an administrator's task runs with the elevated token, while
  // InteractiveToken keeps it in the user's own session.
  x += "      <RunLevel>HighestAvailable</RunLevel>\n";
  x += "    </Principal>\n";
  x += "  </Principals>\n";
  x += "  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  x += "    <AllowHardTerminate>true</AllowHardTerminate>\n";
  x += "    <StartWhenAvailable>true</StartWhenAvailable>\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  x += "    <IdleSettings>\n";
  x += "      <StopOnIdleEnd>false</StopOnIdleEnd>\n";
  x += "      <RestartOnIdle>false</RestartOnIdle>\n";
  x += "    </IdleSettings>\n";
  x += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <Hidden>false</Hidden>\n";
  x += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n";
  x += "    <WakeToRun>false</WakeToRun>\n";
  // PT0S sets no time limit, so the scheduler never stops the long-running program.
  x += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  x += fmt::format("    <Priority>{}</Priority>\n", kTaskPriority);
  x += "  </Settings>\n";
  x += "  <Actions Context=\"Author\">\n";
  x += "    <Exec>\n";
  x += fmt::format("      <Command>{}</Command>\n", c);
  x += fmt::format("      <Arguments>{}</Arguments>\n", kTrayArgument);
  x += "    </Exec>\n";
  x += "  </Actions>\n";
  x += "</Task>\n";
  return x;
}

std::string utf16le_file(std::string_view text) {
  const std::u16string units = text::utf16(text);
  // The byte-order mark FF FE comes first; then each UTF-16 unit is written low byte first, so 'A'
  // (0x0041) becomes 41 00.
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + units.size() * 2);
  for (const char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

std::string tool_text(std::string_view bytes, std::uint32_t code_page) {
  // Valid UTF-8 is taken as it is and never passes through the code page.
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  if (auto decoded = platform::decode_code_page(bytes, code_page)) return std::move(*decoded);
  return text::lossy_utf8(bytes);
}

std::string refusal(std::string_view out, std::string_view err, std::uint32_t code_page) {
  const std::string o = tool_text(out, code_page);
  const std::string e = tool_text(err, code_page);
  // The two trimmed outputs are joined with no separator; usually only one of them has text.
  return fmt::format("Планировщик отказал: {}{}", text::trim(o), text::trim(e));
}

// --- Task Scheduler ---------------------------------------------------------------

Scheduler system_scheduler() {
  Scheduler s;
  // Never a bare name: that would be looked up in the current folder first.
  s.schtasks = platform::system_tool("schtasks.exe").value_or(std::filesystem::path());
  // The elevated schtasks reads the definition: out of reach of the user's
  // unelevated programs when we can manage that.
  s.temp_folder = admin_only_folder().value_or(platform::temp_folder());
  s.user = task_user(platform::environment_value("USERDOMAIN"), platform::environment_value("USERNAME"));
  s.program = platform::executable_path();
  s.output_code_page = platform::tool_output_code_page();
  return s;
}

bool is_enabled(const Scheduler& scheduler) {
  // A run that could not start and a non-zero exit both read as not enabled.
  const auto run = platform::run_captured(scheduler.schtasks, {"/Query", "/TN", std::string(kTaskName)});
  return run && run->exit_code == 0;
}

Result<void> enable(const Scheduler& scheduler) {
  // Without a known program path, nothing is written and schtasks is not run.
  if (!scheduler.program) return fail(fmt::format("не найден путь к программе: {}", scheduler.program.error()));
  const std::string definition = task_definition(scheduler.user, kStartDelay, utf8_of(*scheduler.program));
  const std::filesystem::path file = scheduler.temp_folder / kDefinitionFile;
  const auto& folder = scheduler.temp_folder;
  if (auto made = platform::make_private_folder(folder.parent_path(), folder.filename()); !made)
    return fail(fmt::format("не записывается {}: {}", utf8_of(file), made.error()));
  if (auto written = platform::write_private_file(file, utf16le_file(definition)); !written)
    return fail(fmt::format("не записывается {}: {}", utf8_of(file), written.error()));
  // /F replaces a task of the same name that already exists.
  const auto run = run_schtasks(scheduler, {"/Create", "/TN", std::string(kTaskName), "/XML", utf8_of(file), "/F"});
  // The file is never left behind, whatever schtasks made of it.
  std::error_code ignored;
  // The removal comes before either result is checked, so every path past the write removes the
  // file; a failed removal is ignored.
  std::filesystem::remove(file, ignored);
  if (!run) return fail(run.error());
  // The refusal text is decoded in the code page schtasks writes in.
  if (run->exit_code != 0) return fail(refusal(run->out, run->err, scheduler.output_code_page));
  return {};
}

Result<void> disable(const Scheduler& scheduler) {
  const auto run = run_schtasks(scheduler, {"/Delete", "/TN", std::string(kTaskName), "/F"});
  if (!run) return fail(run.error());
  if (run->exit_code == 0) return {};
  // No task to delete is what was wanted.
  if (is_enabled(scheduler)) return fail(refusal(run->out, run->err, scheduler.output_code_page));
  return {};
}

// --- XDG autostart entry --------------------------------------------------------------

Result<EntryPlace> entry_place(const DesktopSession& session, const AccountLookup& account) {
  const std::string entry(kEntryFile);
  // Only root looks for a desktop user; every other run uses its own environment.
  if (session.effective_user == 0) {
    auto desktop_user = user_id(session.pkexec_uid);
    // SUDO_UID is used only when PKEXEC_UID is missing or not a valid id.
    if (!desktop_user) desktop_user = user_id(session.sudo_uid);
    // A desktop user of 0 is root itself, which falls through to the environment below.
    if (desktop_user && *desktop_user != 0) {
      // Root's environment says nothing about the user: the password database does.
      const auto found = account ? account(*desktop_user) : std::nullopt;
      if (!found) return fail(fmt::format("нет пользователя {}", *desktop_user));
      if (!absolute(utf8_of(found->home))) return fail(fmt::format("у пользователя {} нет домашней папки", *desktop_user));
      // The owner from the password database makes the entry that user's file rather than root's.
      return EntryPlace{{found->home, {".config", "autostart"}, entry}, platform::FileOwner{found->uid, found->gid}};
    }
  }
  // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
  if (absolute(session.xdg_config_home))
    return EntryPlace{{path_from_utf8(*session.xdg_config_home), {"autostart"}, entry}, std::nullopt};
  if (absolute(session.home))
    return EntryPlace{{path_from_utf8(*session.home), {".config", "autostart"}, entry}, std::nullopt};
  return fail("не задан HOME");
}

std::string entry_text(std::string_view program) {
  std::string x;
  x += "[Desktop Entry]\n";
  x += "Type=Application\n";
  x += "Name=Quillmesh\n";
  x += fmt::format("Comment={}\n", kDescription);
  // The argument is quoted first and then escaped as a string value, so the backslash in 50%\"x is
  // doubled once more; a reader undoes the two steps in reverse order.
  x += fmt::format("Exec={} {}\n", entry_value(exec_argument(program)), kTrayArgument);
  x += "Terminal=false\n";
  // 30 seconds, the same delay the Windows task sets with PT30S.
  x += "X-GNOME-Autostart-Delay=30\n";
  return x;
}

DesktopAutostart system_desktop_autostart() {
  DesktopSession session;
  session.effective_user = platform::effective_user();
  session.pkexec_uid = platform::environment_value("PKEXEC_UID");
  session.sudo_uid = platform::environment_value("SUDO_UID");
  session.xdg_config_home = platform::environment_value("XDG_CONFIG_HOME");
  session.home = platform::environment_value("HOME");
  DesktopAutostart a;
  a.place = entry_place(session, &platform::user_account);
  a.program = platform::executable_path();
  return a;
}

bool is_enabled(const DesktopAutostart& autostart) {
  // An unknown place reads as not enabled; otherwise the file must be a regular file below the
  // place, with the place's owner passed to the check.
  return autostart.place && platform::regular_file_below(autostart.place->file, autostart.place->owner);
}

Result<void> enable(const DesktopAutostart& autostart) {
  if (!autostart.program) return fail(fmt::format("не найден путь к программе: {}", autostart.program.error()));
  if (!autostart.place)
    return fail(fmt::format("не записывается ~/.config/autostart/{}: {}", kEntryFile, autostart.place.error()));
  const EntryPlace& place = *autostart.place;
  if (auto written = platform::write_file_below(place.file, entry_text(utf8_of(*autostart.program)), place.owner);
      !written)
    return fail(fmt::format("не записывается {}: {}", utf8_of(place.file.path()), written.error()));
  return {};
}

Result<void> disable(const DesktopAutostart& autostart) {
  // With no place known there is nothing to remove, so this counts as success.
  if (!autostart.place) return {};
  const EntryPlace& place = *autostart.place;
  if (auto removed = platform::remove_file_below(place.file, place.owner); !removed)
    return fail(fmt::format("не удаляется {}: {}", utf8_of(place.file.path()), removed.error()));
  return {};
}

// --- this platform's own ----------------------------------------------------------------

#ifdef _WIN32
bool is_enabled() { return is_enabled(system_scheduler()); }
// Each call builds a fresh Scheduler, so the environment and the paths are read again every time.
Result<void> enable() { return enable(system_scheduler()); }
Result<void> disable() { return disable(system_scheduler()); }
#else
// The same on Linux: each call reads the session and the executable again.
bool is_enabled() { return is_enabled(system_desktop_autostart()); }
Result<void> enable() { return enable(system_desktop_autostart()); }
Result<void> disable() { return disable(system_desktop_autostart()); }
#endif

}  // namespace logon_task
