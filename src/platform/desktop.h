#pragma once
// Opening the system's settings pages and folders for the user. Nothing is
// waited for; false when nothing could be started.

#include <cstdint>
#include <filesystem>

namespace platform {

enum class SettingsPage : std::uint8_t {
  NetworkStatus = 0,       // Windows: explorer.exe ms-settings:network-status
  NetworkConnections = 1,  // Windows: control.exe ncpa.cpl
  Proxy = 2,               // Windows: explorer.exe ms-settings:network-proxy
  Firewall = 3,            // Windows: mmc.exe with wf.msc, the firewall's rules and profiles
};

// Linux: the desktop's network settings (gnome-control-center, else
// nm-connection-editor) when one is installed; nothing for the firewall.
bool open_settings(SettingsPage page);

// Windows: explorer.exe with the folder; Linux: xdg-open when installed.
bool open_folder(const std::filesystem::path& folder);

}  // namespace platform
