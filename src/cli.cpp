/*
 * Turns the argument list into CliOptions and then into a run mode. parse_cli walks the arguments
 * once, left to right: a later repeat of an option overwrites the earlier one, and arguments it
 * does not know are skipped. run_mode then picks the mode by a fixed precedence.
 */
#include "cli.h"

#include <algorithm>
#include <limits>

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (max - digit) / 10. For
    // "18446744073709551616": at the last digit value is 1844674407370955161 and (max - 6) / 10 is
    // 1844674407370955160, so it is refused; a final digit 5 would pass.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

CliOptions parse_cli(const std::vector<std::string>& args) {
  CliOptions options;
  const std::size_t n = args.size();
  // Values of --tab, --duration and --vless-serve are always taken, even when
  // they look like options; --import-proxifier takes only a non-option.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < n;
    if (arg == "--tray") {
      options.start_hidden = true;
    } else if (arg == "--preview") {
      options.preview = true;
    } else if (arg == "--demo") {
      options.demo = true;
    } else if (arg == "--tab") {
      // A missing value sets the option to nothing, clearing any earlier one; a bad number does
      // the same for --duration and --vless-serve.
      options.tab = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (arg == "--duration") {
      options.duration = has_next ? parse_seconds(args[++i]) : std::nullopt;
    } else if (arg == "--vless-serve") {
      options.vless_serve = has_next ? parse_seconds(args[++i]) : std::nullopt;
    } else if (arg == "--import-proxifier") {
      // The outer optional is set in both branches. An argument starting with "--" is left to be
      // read as the next option.
      if (has_next && !args[i + 1].starts_with("--"))
        options.import_proxifier = std::optional<std::string>(args[++i]);
      else
        options.import_proxifier = std::optional<std::string>();
    }
  }
  return options;
}

RunMode run_mode(const CliOptions& options) {
  if (options.import_proxifier) return RunMode::Import;
  if (options.vless_serve) return RunMode::HelperTest;
  if (options.preview) return RunMode::Preview;
  return RunMode::Interception;
}

bool error_exit_waits_for_enter(const std::vector<std::string>& all_args) {
  // The list includes the program path, so a path equal to one of these strings also disables the
  // wait.
  return std::none_of(all_args.begin(), all_args.end(), [](const std::string& a) {
    return a == "--import-proxifier" || a == "--duration";
  });
}
