#pragma once
// Starting other programs, always with an argument vector (never a shell),
// and the few facts about the session they need: environment values, the
// folder for temporary files, where the system's own tools live.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "result.h"

namespace platform {

struct ProgramOutput {
  int exit_code = 0;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

enum class ConsoleWindow {
  Default,  // the process-creation defaults
  Hidden,   // Windows: no console window for the child; Linux: the same as Default
};

// Runs `program` with `args` (not counting the program itself), captures both
// outputs and waits for the exit code; the system's reason when it cannot be
// started.
Result<ProgramOutput> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   ConsoleWindow window = ConsoleWindow::Default);

// Starts `program` with `args` and does not wait for it or keep anything of
// it, or returns the system's reason.
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Full path of one of the system's own tools: Windows the system folder (or
// the Windows folder, for explorer.exe), never the current folder; Linux the
// first match on PATH. Nothing when it is not there.
std::optional<std::filesystem::path> system_tool(std::string_view name);

// The folder the system names for temporary files.
std::filesystem::path temp_folder();

}  // namespace platform
