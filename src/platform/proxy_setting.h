#pragma once
// The user's proxy setting as the system hands it out, unparsed: module
// sysproxy reads the port out of it.

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProxySettingText {
  enum class Form {
    RegQueryOutput,     // Windows: standard output of `reg query` for the ProxyServer value
    EnvironmentValues,  // Linux: the values of the proxy variables, in order of preference
  };
  Form form = Form::RegQueryOutput;
  std::string output;
  std::vector<std::string> values;
};

// Windows: runs `reg query "HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
// /v ProxyServer` from the system folder with an argument vector, captures its
// output and waits for it at most 5 seconds (then ends it); nothing when it
// cannot start, runs over that time or exits non-zero.
// Linux: the non-empty values of all_proxy, ALL_PROXY, https_proxy,
// HTTPS_PROXY, http_proxy, HTTP_PROXY, in that order; nothing when none is set.
std::optional<ProxySettingText> proxy_setting_text();

}  // namespace platform
