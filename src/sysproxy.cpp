/*
 * Extracts a proxy port from the system proxy setting, which can come in several text forms. Text
 * is first converted to code points, so trimming and searching work on whole characters.
 * port_of_entries walks the semicolon-separated entries, strips any scheme and "name=" prefix, and
 * returns the first port that parses. system_proxy_port fetches the setting through the platform
 * layer and picks a parser by its form.
 */
#include "sysproxy.h"

#include <string>

#include "text.h"

namespace sysproxy {

namespace {

using Text = std::u32string;
using TextView = std::u32string_view;

TextView trim(TextView s) {
  while (!s.empty() && text::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

TextView after_last(TextView s, TextView mark) {
  const auto at = s.rfind(mark);
  return at == TextView::npos ? s : s.substr(at + mark.size());
}

// Digits of a port: only ASCII counts, so any other character refuses it.
std::optional<std::uint16_t> parse_port(TextView s) {
  std::string ascii;
  for (const char32_t c : s) {
    // A non-ASCII code point, such as a full-width digit, rejects the port instead of being
    // truncated into an ASCII byte.
    if (c >= 0x80) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  return text::parse_u16(ascii);
}

std::optional<std::uint16_t> port_of_entries(TextView value) {
  for (;;) {
    const auto semicolon = value.find(U';');
    TextView entry = trim(value.substr(0, semicolon));
    entry = after_last(entry, U"://");
    entry = after_last(entry, U"=");
    // The last colon is used, so "[::1]:1080" yields "1080".
    if (const auto colon = entry.rfind(U':'); colon != TextView::npos) {
      // An entry without a parsable port does not end the search; the next entry is tried.
      if (auto port = parse_port(trim(entry.substr(colon + 1)))) return port;
    }
    if (semicolon == TextView::npos) return std::nullopt;
    value.remove_prefix(semicolon + 1);
  }
}

}  // namespace

std::optional<std::uint16_t> port_of_value(std::string_view value) { return port_of_entries(text::code_points(value)); }

// Lines are split on "\n" with a trailing "\r" removed; the first line mentioning ProxyServer
// decides the result.
std::optional<std::uint16_t> port_of_reg_output(std::span<const std::uint8_t> output) {
  const Text text =
      text::code_points(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
  TextView rest = text;
  for (;;) {
    const auto newline = rest.find(U'\n');
    TextView line = rest.substr(0, newline);
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    if (line.find(U"ProxyServer") != TextView::npos) {
      // The value's data: the last run of non-white-space characters.
      std::size_t end = line.size();
      while (end > 0 && text::is_white_space(line[end - 1])) --end;
      std::size_t begin = end;
      while (begin > 0 && !text::is_white_space(line[begin - 1])) --begin;
      return port_of_entries(line.substr(begin, end - begin));
    }
    if (newline == TextView::npos) return std::nullopt;
    rest.remove_prefix(newline + 1);
  }
}

std::optional<std::uint16_t> port_of_environment_value(std::string_view value) {
  const auto scheme = value.find("://");
  const auto path = value.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return port_of_value(value.substr(0, path));
}

std::optional<std::uint16_t> port_of_setting(const platform::ProxySettingText& setting) {
  using Form = platform::ProxySettingText::Form;
  // A registry setting reads only its first value; environment values are tried in order, and the
  // first port found wins.
  if (setting.form == Form::RegistryValue) {
    if (setting.values.empty()) return std::nullopt;
    return port_of_value(setting.values.front());
  }
  for (const auto& value : setting.values) {
    if (auto port = port_of_environment_value(value)) return port;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> system_proxy_port() {
  const auto setting = platform::proxy_setting_text();
  if (!setting) return std::nullopt;
  return port_of_setting(*setting);
}

}  // namespace sysproxy
