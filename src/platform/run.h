#pragma once
// Starting other programs, always with an argument vector (never a shell),
// and the few facts about the session they need: environment values, the
// folder for temporary files, where the system's own tools live.

#include <cstdint>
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

// Runs `program` with `args` (not counting the program itself), captures both
// outputs and waits for the exit code; the system's reason when it cannot be
// started. Windows: the child never gets a console window of its own.
Result<ProgramOutput> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `program` with `args` and does not wait for it or keep anything of
// it, or returns the system's reason. Windows: a console program gets no
// window; a program whose manifest asks for administrator rights (an
// installer started from an unelevated run) is started through the
// elevation prompt, and a refusal there is "запрос прав администратора
// отклонён".
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The code page the system's console tools write in when they do not write
// UTF-8: Windows the OEM code page (GetOEMCP, 866 on a Russian system);
// Linux UTF-8 (65001).
inline constexpr std::uint32_t kUtf8CodePage = 65001;
std::uint32_t tool_output_code_page();

// `bytes` read in code page `code_page`, as UTF-8; nothing when the system
// does not know the code page or the bytes are not text in it (Windows:
// MultiByteToWideChar; Linux: iconv, "CP" and the number).
std::optional<std::string> decode_code_page(std::string_view bytes, std::uint32_t code_page);

// Full path of one of the system's own tools: Windows the system folder (or
// the Windows folder, for explorer.exe), never the current folder; Linux the
// first match on PATH. Nothing when it is not there.
std::optional<std::filesystem::path> system_tool(std::string_view name);

// The folder the system names for temporary files.
std::filesystem::path temp_folder();

}  // namespace platform
