#include "platform/desktop.h"

#include "platform/run.h"

namespace platform {

bool open_settings(SettingsPage page) {
  if (page == SettingsPage::Firewall) return false;
  // The desktop's network panel holds the other three: status, connections, proxy.
  if (const auto panel = system_tool("gnome-control-center")) return start_detached(*panel, {"network"}).ok();
  if (const auto editor = system_tool("nm-connection-editor")) return start_detached(*editor, {}).ok();
  return false;
}

bool open_folder(const std::filesystem::path& folder) {
  const auto opener = system_tool("xdg-open");
  return opener && start_detached(*opener, {folder.string()}).ok();
}

}  // namespace platform
