#include "sysproxy.h"

#include <string>

namespace sysproxy {

namespace {

using Text = std::u32string;
using TextView = std::u32string_view;

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::uint32_t kMaxPort = 65535;

// UTF-8 to code points; each maximal invalid piece becomes one U+FFFD and
// decoding goes on at the byte that broke the sequence.
Text decode(std::span<const std::uint8_t> bytes) {
  Text out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlongs
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= bytes.size()) break;
      const std::uint8_t b = bytes[i + j];
      const std::uint8_t lo = j == 1 ? low : 0x80;
      const std::uint8_t hi = j == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (j <= need) {
      out.push_back(kReplacement);
      i += j;  // the lead and the good continuation bytes; the breaking byte is read again
      continue;
    }
    out.push_back(cp);
    i += need + 1;
  }
  return out;
}

Text decode(std::string_view bytes) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

TextView trim(TextView s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

TextView after_last(TextView s, TextView mark) {
  const auto at = s.rfind(mark);
  return at == TextView::npos ? s : s.substr(at + mark.size());
}

std::optional<std::uint16_t> parse_port(TextView s) {
  if (!s.empty() && s.front() == U'+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char32_t c : s) {
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - U'0');
    if (value > kMaxPort) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> port_of_entries(TextView value) {
  for (;;) {
    const auto semicolon = value.find(U';');
    TextView entry = trim(value.substr(0, semicolon));
    entry = after_last(entry, U"://");
    entry = after_last(entry, U"=");
    if (const auto colon = entry.rfind(U':'); colon != TextView::npos) {
      if (auto port = parse_port(trim(entry.substr(colon + 1)))) return port;
    }
    if (semicolon == TextView::npos) return std::nullopt;
    value.remove_prefix(semicolon + 1);
  }
}

}  // namespace

std::optional<std::uint16_t> port_of_value(std::string_view value) { return port_of_entries(decode(value)); }

std::optional<std::uint16_t> port_of_reg_output(std::span<const std::uint8_t> output) {
  const Text text = decode(output);
  TextView rest = text;
  for (;;) {
    const auto newline = rest.find(U'\n');
    TextView line = rest.substr(0, newline);
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    if (line.find(U"ProxyServer") != TextView::npos) {
      // The value's data: the last run of non-white-space characters.
      std::size_t end = line.size();
      while (end > 0 && is_space(line[end - 1])) --end;
      std::size_t begin = end;
      while (begin > 0 && !is_space(line[begin - 1])) --begin;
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
  if (setting.form == Form::RegQueryOutput) {
    return port_of_reg_output(
        std::span(reinterpret_cast<const std::uint8_t*>(setting.output.data()), setting.output.size()));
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
