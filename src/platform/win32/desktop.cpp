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
  }
  return {"explorer.exe", "ms-settings:network-status"};
}

}  // namespace

bool open_settings(SettingsPage page) {
  const Launch launch = launch_of(page);
  const auto program = system_tool(launch.program);
  return program && start_detached(*program, {launch.argument}).ok();
}

bool open_folder(const std::filesystem::path& folder) {
  const auto explorer = system_tool("explorer.exe");
  const auto text = wide::to_utf8(folder.wstring());
  return explorer && text && start_detached(*explorer, {*text}).ok();
}

}  // namespace platform
