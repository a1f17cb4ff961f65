#pragma once
// Proxifier profiles (.ppx, XML text) carried over into this program's
// terms: the first proxy and every rule that can be expressed here, with one
// plain note for each thing left out or changed. The profile is read with a
// handful of regular expressions over the raw text, not with an XML parser.
// Nothing here writes the configuration; the entry merges the result.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "result.h"

namespace import {

struct ImportResult {
  std::optional<ProxyCfg> proxy;         // the first proxy, when it had an address and a valid port
  std::vector<Rule> rules;               // in profile order, named "… [из Proxifier]"
  std::vector<std::string> notes;        // what was left out or changed, in the order met
  std::optional<Action> default_action;  // of the last rule without any condition
  bool operator==(const ImportResult&) const = default;
};

// Proxifier4/Profiles/Default.ppx in the user's settings folder (Windows:
// APPDATA; Linux: XDG_CONFIG_HOME or ~/.config), only when that file exists.
std::optional<std::filesystem::path> default_profile_path();

// The whole file as UTF-8 text, converted; "не читается профиль {path}: {why}".
Result<ImportResult> import_file(const std::filesystem::path& path);

// Never fails: a text without anything usable gives an empty result.
ImportResult parse_profile(std::string_view text);

struct MergeOutcome {
  std::size_t appended = 0;  // rules added after the existing ones
  // "Прокси из профиля: …" when the proxy's host or port changed.
  std::optional<std::string> proxy_change;
};

// Appends every imported rule whose name no rule has yet (the ones appended
// here included), replaces the proxy settings and the default action when
// the profile gave them.
MergeOutcome merge_into(Config& config, const ImportResult& imported);

// The closing console report: counts, the notes, where the file was saved.
std::string report_text(const MergeOutcome& outcome, std::size_t rules_now, const std::vector<std::string>& notes,
                        std::string_view config_path);

}  // namespace import
