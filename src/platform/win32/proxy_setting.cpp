#include "platform/proxy_setting.h"

#include "platform/run.h"

namespace platform {

std::optional<ProxySettingText> proxy_setting_text() {
  // The tool is taken from the system folder, never from the current folder.
  const auto reg = system_tool("reg.exe");
  if (!reg) return std::nullopt;
  const auto run = run_captured(
      *reg, {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v", "ProxyServer"});
  if (!run || run->exit_code != 0) return std::nullopt;
  ProxySettingText text;
  text.form = ProxySettingText::Form::RegQueryOutput;
  text.output = std::move(run->out);
  return text;
}

}  // namespace platform
