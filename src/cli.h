#pragma once
// The command line: one left-to-right pass into CliOptions, and the run mode
// that follows from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CliOptions {
  std::optional<std::string> tab;       // --tab <value>
  bool start_hidden = false;            // --tray
  bool demo = false;                    // --demo
  bool preview = false;                 // --preview
  std::optional<std::uint64_t> duration;     // --duration <seconds>
  std::optional<std::uint64_t> vless_serve;  // --vless-serve <seconds>
  // --import-proxifier [profile]: outer optional = option given, inner = path.
  std::optional<std::optional<std::string>> import_proxifier;
};

enum class RunMode { Import, HelperTest, Preview, Interception };

// `args` are the arguments after the program's own path.
CliOptions parse_cli(const std::vector<std::string>& args);

// Unsigned decimal that fits in 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_seconds(std::string_view text);

// The first mode that applies: import, helper test, preview, interception.
RunMode run_mode(const CliOptions& options);

// The error exit waits for Enter unless one of the arguments (the program
// path included) is "--import-proxifier" or "--duration".
bool error_exit_waits_for_enter(const std::vector<std::string>& all_args);
