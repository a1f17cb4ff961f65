#pragma once
// The user's proxy setting as the system hands it out, unparsed: module
// sysproxy reads the port out of it.

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProxySettingText {
  enum class Form {
    RegistryValue,      // Windows: `values` holds the data of the ProxyServer value
    EnvironmentValues,  // Linux: the values of the proxy variables, in order of preference
  };
  Form form = Form::RegistryValue;
  std::vector<std::string> values;
};

// Windows: the ProxyServer value of the user's Internet settings
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings), read
// whole with RegGetValueW (no console tool, so no window flashes up); nothing
// when it is missing, not a string or not valid UTF-16.
// Linux: the non-empty values of all_proxy, ALL_PROXY, https_proxy,
// HTTPS_PROXY, http_proxy, HTTP_PROXY, in that order; nothing when none is set.
std::optional<ProxySettingText> proxy_setting_text();

}  // namespace platform
