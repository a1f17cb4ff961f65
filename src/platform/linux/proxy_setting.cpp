/*
 * Collects the non-empty proxy environment variables in a fixed order: all_proxy, then https, then
 * http, each lowercase before uppercase. Gives nothing when none is set.
 */
#include "platform/proxy_setting.h"

#include <cstdlib>

namespace platform {

std::optional<ProxySettingText> proxy_setting_text() {
  ProxySettingText text;
  text.form = ProxySettingText::Form::EnvironmentValues;
  for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') text.values.emplace_back(value);
  }
  if (text.values.empty()) return std::nullopt;
  return text;
}

}  // namespace platform
