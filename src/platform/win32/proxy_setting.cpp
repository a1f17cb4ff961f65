/*
 * Reads the current user's ProxyServer registry value and returns it as one UTF-8 entry marked as
 * coming from the registry; a missing value or one that fails conversion yields nothing.
 */
#include "platform/proxy_setting.h"

#include "platform/win32/registry.h"
#include "platform/win32/wide.h"

namespace platform {

std::optional<ProxySettingText> proxy_setting_text() {
  const auto value = registry::text_value(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", L"ProxyServer");
  if (!value) return std::nullopt;
  auto text = wide::to_utf8(*value);
  if (!text) return std::nullopt;
  ProxySettingText setting;
  setting.form = ProxySettingText::Form::RegistryValue;
  setting.values.push_back(std::move(*text));
  return setting;
}

}  // namespace platform
