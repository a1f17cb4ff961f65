#include "links.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace links {

namespace {

constexpr std::string_view kVlessScheme = "vless://";
constexpr std::string_view kTrojanScheme = "trojan://";
constexpr std::uint16_t kDefaultPort = 443;
// "ss", "vmess", "hysteria2", "wireguard": longer texts before "://" are not a scheme.
constexpr std::size_t kLongestScheme = 11;
constexpr std::size_t kPublicKeyLength = 43;  // unpadded base64url of 32 bytes
constexpr std::size_t kLongestShortId = 16;
constexpr std::string_view kDefaultFingerprint = "chrome";

bool starts_with_ignoring_case(std::string_view s, std::string_view lower_prefix) {
  return s.size() >= lower_prefix.size() && text::ascii_lower(s.substr(0, lower_prefix.size())) == lower_prefix;
}

bool equals_ignoring_case(std::string_view s, std::string_view lower) { return text::ascii_lower(s) == lower; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The search resumes after the inserted text, so a replacement is never scanned again and the loop
// ends; "a=[b=[c" with "=[" → "=" gives "a=b=c".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Undoes what mail and chat programs put around and into a pasted link.
std::string clean(std::string_view pasted) {
  std::string_view s = text::trim(pasted);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  // Everything from the first "](" on is dropped, which cuts the parenthesised URL off a markdown
  // link.
  if (const auto markdown = s.find("]("); markdown != std::string_view::npos) s = s.substr(0, markdown);
  std::string out(s);
  // Only "=[" and "[http" are unwrapped; other brackets stay in the text.
  if (out.find("[http") != std::string::npos || out.find("=[") != std::string::npos) {
    replace_all(out, "=[", "=");
    replace_all(out, "[http", "http");
  }
  return out;
}

// "%" and two hexadecimal digits become that byte; anything else stays as it
// is ("+" included). The bytes are then read as UTF-8.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" needs two more characters after it; a trailing "%4" or a "%zz" is kept as literal
    // text.
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  // Decoded bytes need not form valid UTF-8, so they pass through text::lossy_utf8 like the input
  // did.
  return text::lossy_utf8(bytes);
}

// Query parameters with decoded, lower-case keys; the first pair of a key wins.
class Params {
 public:
  Params() = default;
  // Splits on every "&", so an empty query or "a&&b" adds pairs with empty keys, and a pair
  // without "=" gets an empty value. Keys are decoded and then lower-cased, so "PBK" and "pbk" are
  // one key; duplicates are kept and find returns the first.
  explicit Params(std::string_view query) {
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      pairs_.emplace_back(text::ascii_lower(percent_decode(pair.substr(0, eq))), percent_decode(value));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  // Linear search in insertion order; the pointer stays valid while this Params lives unchanged.
  const std::string* find(std::string_view key) const {
    for (const auto& [k, v] : pairs_)
      if (k == key) return &v;
    return nullptr;
  }

  // The value, or `fallback` when the key is absent.
  std::string_view get(std::string_view key, std::string_view fallback) const {
    const std::string* value = find(key);
    return value ? std::string_view(*value) : fallback;
  }

  // For keys where absent and empty mean the same.
  std::string_view value_or_empty(std::string_view key) const { return get(key, {}); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// What both kinds share: "user@host:port/?query#name".
struct Authority {
  std::string user;  // decoded: the UUID or the password
  std::string host;  // as written
  // Stays 443 when the link gives no port.
  std::uint16_t port = kDefaultPort;
  Params params;
  std::optional<std::string> name;
};

std::string port_refusal(std::string_view port_text) {
  return fmt::format("порт «{}» в ссылке не годится: нужно число от 1 до 65535", port_text);
}

// Cuts from the right: the "#" name, then the "?" query, then trailing slashes, so
// "user@host:443/?type=tcp#Name" leaves "user@host:443". An empty name after "#" stays absent.
Result<Authority> parse_authority(std::string_view rest) {
  Authority out;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string name = percent_decode(rest.substr(hash + 1));
    if (!name.empty()) out.name = std::move(name);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    out.params = Params(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  // The last "@": a password may hold one of its own.
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos)
    return fail("в ссылке нет части «…@сервер»: она обрезана или скопирована не целиком");
  out.user = percent_decode(rest.substr(0, at));
  const std::string_view server = rest.substr(at + 1);

  std::string_view host;
  std::optional<std::string_view> port_text;
  // "[::1]:8443" gives host "::1" and port "8443"; the brackets are not kept in the host.
  if (server.starts_with('[')) {
    const auto close = server.find(']');
    if (close == std::string_view::npos) return fail("в адресе сервера не закрыта скобка ]");
    host = server.substr(1, close - 1);
    const std::string_view after = server.substr(close + 1);
    if (!after.empty()) {
      // Anything after the bracket but ":port" cannot be a port.
      if (!after.starts_with(':')) return fail(port_refusal(after));
      port_text = after.substr(1);
    }
  } else if (const auto colon = server.rfind(':'); colon != std::string_view::npos) {
    host = server.substr(0, colon);
    port_text = server.substr(colon + 1);
  } else {
    host = server;
  }
  if (host.empty()) return fail("в ссылке не указан адрес сервера");
  if (port_text) {
    const auto port = text::parse_u16(*port_text);
    // A port that parses to 0 gets the same refusal as text that is not a number.
    if (!port || *port == 0) return fail(port_refusal(*port_text));
    out.port = *port;
  }
  out.host = std::string(host);
  return out;
}

// Exactly 8-4-4-4-12 hexadecimal digits joined by dashes, with nothing after; either case is
// accepted here.
bool is_uuid(std::string_view s) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    if (g > 0) {
      if (pos >= s.size() || s[pos] != '-') return false;
      ++pos;
    }
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++pos)
      if (pos >= s.size() || !is_hex_digit(s[pos])) return false;
  }
  return pos == s.size();
}

// 43 characters of the base64url alphabet without padding; the bytes are not decoded.
bool is_public_key(std::string_view s) {
  if (s.size() != kPublicKeyLength) return false;
  for (const char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// An even count of at most 16 hexadecimal digits; an empty sid passes.
bool is_short_id(std::string_view s) {
  if (s.size() > kLongestShortId || s.size() % 2 != 0) return false;
  for (const char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

bool absent_empty_or_none(const Params& params, std::string_view key) {
  const std::string_view value = params.value_or_empty(key);
  return value.empty() || equals_ignoring_case(value, "none");
}

Parsed parse_vless(std::string_view rest) {
  auto authority = parse_authority(rest);
  if (!authority) return fail(authority.error());
  Authority& a = *authority;
  const Params& p = a.params;

  // Checks run in this order and the first failure is returned, so a link with several problems
  // reports only the earliest.
  if (!is_uuid(a.user))
    return fail(
        "идентификатор пользователя (UUID) в ссылке записан неверно: ожидается вид "
        "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  if (const std::string_view type = p.get("type", "tcp"); !equals_ignoring_case(type, "tcp"))
    return fail(fmt::format(
        "такой тип ссылки пока не поддерживается: type={}. Поддерживается type=tcp (это обычный вариант с Reality)",
        type));
  // Absent security counts as "none" and is refused, so a VLESS link must state reality.
  if (const std::string security = text::ascii_lower(p.get("security", "none")); security != "reality") {
    if (security == "tls")
      return fail(
          "такой тип ссылки пока не поддерживается: security=tls (без Reality). Нужна ссылка с security=reality");
    return fail(fmt::format("такой тип ссылки пока не поддерживается: security={}. Нужна ссылка с security=reality",
                            security));
  }
  if (!absent_empty_or_none(p, "encryption"))
    return fail(fmt::format("такой тип ссылки пока не поддерживается: encryption={}", p.value_or_empty("encryption")));
  if (!absent_empty_or_none(p, "headertype"))
    return fail(fmt::format("такой тип ссылки пока не поддерживается: headerType={}", p.value_or_empty("headertype")));
  const std::string_view flow = p.value_or_empty("flow");
  // flow is compared as written, unlike type and security, which ignore case.
  if (!flow.empty() && flow != kVisionFlow)
    return fail(fmt::format("режим flow={} пока не поддерживается. Поддерживается xtls-rprx-vision или пустой", flow));
  const std::string_view public_key = p.value_or_empty("pbk");
  if (public_key.empty())
    return fail("в ссылке нет открытого ключа сервера (параметр pbk) — без него Reality не работает");
  if (!is_public_key(public_key)) return fail("открытый ключ сервера (pbk) записан неверно: ожидается 43 символа");
  const std::string_view short_id = p.value_or_empty("sid");
  if (!is_short_id(short_id))
    return fail("короткий идентификатор (sid) записан неверно: ожидается до 16 шестнадцатеричных символов");
  const std::string_view sni = p.value_or_empty("sni");
  if (sni.empty())
    return fail("в ссылке нет имени для маскировки (параметр sni). Возьмите ссылку целиком из личного кабинета");
  std::string_view fingerprint = p.value_or_empty("fp");
  if (fingerprint.empty()) fingerprint = kDefaultFingerprint;

  VlessLink link;
  VlessCfg& s = link.settings;
  s.server = a.host;
  s.port = a.port;
  // Stored lower-case, whatever case the link used.
  s.uuid = text::ascii_lower(a.user);
  s.flow = std::string(flow);
  s.public_key = std::string(public_key);
  s.short_id = std::string(short_id);
  s.fingerprint = std::string(fingerprint);
  // spx is optional and may stay empty.
  s.spider_x = std::string(p.get("spx", {}));
  s.sni = std::string(sni);
  link.name = std::move(a.name);
  return link;
}

Parsed parse_trojan(std::string_view rest) {
  auto authority = parse_authority(rest);
  if (!authority) return fail(authority.error());
  Authority& a = *authority;
  const Params& p = a.params;

  if (const std::string_view type = p.get("type", "tcp"); !equals_ignoring_case(type, "tcp"))
    return fail(fmt::format("такой тип ссылки пока не поддерживается: type={}. Поддерживается type=tcp", type));
  // Here an absent security means tls, unlike VLESS; any other value, ignoring case, is refused.
  if (const std::string_view security = p.get("security", "tls"); !equals_ignoring_case(security, "tls"))
    return fail(fmt::format("такой тип ссылки пока не поддерживается: security={}. Нужен security=tls", security));
  if (a.user.empty()) return fail("в ссылке нет пароля (часть между trojan:// и @)");

  TrojanLink link;
  TrojanCfg& s = link.settings;
  s.server = a.host;
  s.port = a.port;
  s.password = std::move(a.user);
  // An empty name, or the host itself, is what the tunnel sends anyway.
  const std::string* tls_name = p.find("sni");
  if (tls_name == nullptr) tls_name = p.find("peer");
  if (tls_name != nullptr && !tls_name->empty() && *tls_name != s.server) s.sni = *tls_name;
  link.name = std::move(a.name);
  return link;
}

}  // namespace

Parsed parse(std::string_view pasted) {
  // Whatever bytes come in, every text that goes out is well-formed UTF-8.
  const std::string link = clean(text::lossy_utf8(pasted));
  const std::string_view s = link;
  if (starts_with_ignoring_case(s, kVlessScheme)) return parse_vless(s.substr(kVlessScheme.size()));
  if (starts_with_ignoring_case(s, kTrojanScheme)) return parse_trojan(s.substr(kTrojanScheme.size()));
  // A prefix of 1 to 11 characters before "://", such as "ss", is named as an unsupported scheme;
  // a longer or empty prefix gets the general refusal.
  if (const auto mark = s.find("://"); mark != std::string_view::npos && mark >= 1 && mark <= kLongestScheme)
    return fail(fmt::format(
        "ссылки вида {}:// пока не поддерживаются. Нужна ссылка, начинающаяся с vless:// или trojan://",
        s.substr(0, mark)));
  return fail("не похоже на ссылку на сервер. Нужна ссылка, начинающаяся с vless:// или trojan://");
}

}  // namespace links
