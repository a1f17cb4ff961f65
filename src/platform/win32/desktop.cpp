/*
 * Opens Windows settings pages and folders by starting the system's own tools, found by full path,
 * each with one argument and without waiting for it.
 */
#include "platform/desktop.h"

#include <optional>
#include <string>

#include "platform/run.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

struct Launch {
  const char* program;
  const char* argument;
};

Launch launch_of(SettingsPage page) {
  switch (page) {
    case SettingsPage::NetworkStatus: return {"explorer.exe", "ms-settings:network-status"};
    case SettingsPage::NetworkConnections: return {"control.exe", "ncpa.cpl"};
    case SettingsPage::Proxy: return {"explorer.exe", "ms-settings:network-proxy"};
    case SettingsPage::Firewall: return {"mmc.exe", "wf.msc"};
  }
  // Reached only for a value outside the listed pages, which then opens the network status page.
  return {"explorer.exe", "ms-settings:network-status"};
}

}  // namespace

bool open_settings(SettingsPage page) {
  const Launch launch = launch_of(page);
  const auto program = system_tool(launch.program);
  if (!program) return false;
  std::string argument = launch.argument;
  // A console file is named by its full path, never looked for in the current folder.
  if (page == SettingsPage::Firewall) {
    // wf.msc is itself looked up in the system folder, so mmc.exe gets its full path. False when
    // it is missing or its path is not valid text.
    const auto console = system_tool(launch.argument);
    const auto text = console ? wide::to_utf8(console->wstring()) : std::nullopt;
    if (!text) return false;
    argument = *text;
  }
  return start_detached(*program, {argument}).ok();
}

bool open_folder(const std::filesystem::path& folder) {
  const auto explorer = system_tool("explorer.exe");
  const auto text = wide::to_utf8(folder.wstring());
  // False when explorer.exe is missing, the folder's path cannot be converted, or the start fails.
  return explorer && text && start_detached(*explorer, {*text}).ok();
}

}  // namespace platform
