#pragma once
// Who may write config.json. A running copy of the program holds the whole
// configuration in memory and writes it back whole (save and apply, a port
// found by discovery), so a file written meanwhile by an import would be
// overwritten with the older copy. A running copy therefore marks the file's
// folder as in use for as long as it runs, and the import takes the folder
// alone or not at all. Linux: a shared or exclusive lock (flock) on the
// folder; Windows: a named mutex of the current session, named after the
// folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace platform {

// Held until the last copy of it goes away; empty when nothing is held.
struct ConfigUse {
  std::shared_ptr<void> held;
};

// The mark of a running copy. Waits at most `limit` while an import holds the
// folder alone, so that the copy then reads what the import wrote. Never
// stops a start: when the mark cannot be made the program runs without it.
ConfigUse mark_config_in_use(const std::filesystem::path& config_file, std::chrono::milliseconds limit);

// The folder alone, for an import: nothing while a running copy marks it (or
// another import holds it). Where no mark can be made at all, an empty hold:
// the import goes on and its own write says what is wrong.
std::optional<ConfigUse> take_config_alone(const std::filesystem::path& config_file);

}  // namespace platform
