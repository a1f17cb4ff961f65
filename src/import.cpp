/*
 * Reads a proxy profile's XML text with regular expressions rather than an XML parser, and turns
 * it into this program's proxy settings, rules and default action, with notes on whatever cannot
 * be carried over. parse_profile reads the proxy element, then each Rule element in document
 * order. read_rule turns the Applications, Targets and Ports lists into a Match, and add_target
 * sorts each target into a network, a host name or a note. import_file checks that the file reads
 * as UTF-8 before parsing. merge_into appends rules by new name only, replaces the proxy and
 * default action, and report_text summarises the result.
 */
#include "import.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ipv4.h"
#include "paths.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "rules.h"
#include "text.h"

namespace import {

namespace {

using re2::RE2;

// Views into the matched input, valid only while that input is.
std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

// A lazy, dot-all match of the first element with this tag; "Port" gives (?s)<Port>(.*?)</Port>.
std::string tag_pattern(std::string_view tag) { return fmt::format("(?s)<{0}>(.*?)</{0}>", tag); }

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  // \b keeps a longer tag name that begins with Proxy from matching; each pattern captures inner
  // text or one attribute value.
  RE2 proxy{R"re((?s)<Proxy\b[^>]*>(.*?)</Proxy>)re"};
  RE2 proxy_type{R"re(<Proxy\b[^>]*type="([^"]+)")re"};
  RE2 rule{R"re((?s)<Rule\b([^>]*)>(.*?)</Rule>)re"};
  RE2 action{R"re(<Action\s+type="([^"]+)")re"};
  RE2 address{tag_pattern("Address")};
  RE2 port{tag_pattern("Port")};
  RE2 username{tag_pattern("Username")};
  RE2 password{tag_pattern("Password")};
  RE2 name{tag_pattern("Name")};
  RE2 applications{tag_pattern("Applications")};
  RE2 targets{tag_pattern("Targets")};
  RE2 ports{tag_pattern("Ports")};
};

// A function-local static: compiled on first use, and its construction is thread-safe.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  // Copies the text between matches and the replacement, left to right, without rescanning what
  // was replaced: "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t pos = 0;;) {
    const std::size_t at = s.find(from, pos);
    out.append(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    out.append(to);
    pos = at + from.size();
  }
}

// "&amp;" last, so that "&amp;lt;" stays "&lt;".
std::string unescape(std::string_view s) {
  // Only these five named entities are decoded; numeric character references stay as written.
  std::string out = replace_all(s, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  out = replace_all(out, "&apos;", "'");
  return replace_all(out, "&amp;", "&");
}

// The trimmed, unescaped inner text of the first such element; nothing when
// there is none or it is empty.
std::optional<std::string> tag_value(std::string_view text, const RE2& pattern) {
  re2::StringPiece inner;
  // PartialMatch takes the first match anywhere in the text.
  if (!RE2::PartialMatch(piece(text), pattern, &inner)) return std::nullopt;
  const std::string_view trimmed = text::trim(view(inner));
  if (trimmed.empty()) return std::nullopt;
  return unescape(trimmed);
}

std::vector<std::string> list_value(std::string_view text, const RE2& pattern) {
  std::vector<std::string> items;
  const auto value = tag_value(text, pattern);
  if (!value) return items;
  std::string_view rest = *value;
  // Splits on semicolons, trims each item and skips empty ones: " a; ;b " gives a and b.
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view item = text::trim(rest.substr(0, semicolon));
    if (!item.empty()) items.emplace_back(item);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return items;
}

std::optional<ProxyCfg> read_proxy(std::string_view text, std::vector<std::string>& notes) {
  const Patterns& p = patterns();
  re2::StringPiece inner;
  // No proxy element means no proxy; a proxy without an address or a valid 16-bit port is also
  // dropped, without a note.
  if (!RE2::PartialMatch(piece(text), p.proxy, &inner)) return std::nullopt;
  re2::StringPiece type_match;
  // The type is searched in the whole text, so it comes from the first Proxy tag; a missing type
  // attribute counts as SOCKS5.
  const std::string type = RE2::PartialMatch(piece(text), p.proxy_type, &type_match) ? std::string(view(type_match))
                                                                                      : std::string("SOCKS5");
  auto address = tag_value(view(inner), p.address);
  if (!address) return std::nullopt;
  const auto port_text = tag_value(view(inner), p.port);
  const auto port = port_text ? text::parse_u16(*port_text) : std::nullopt;
  if (!port) return std::nullopt;
  // Any other type is still imported as socks5, with a note.
  if (text::ascii_lower(type) != "socks5")
    notes.push_back(fmt::format("прокси типа {} перенесён как SOCKS5 — проверьте настройки", type));

  ProxyCfg proxy;
  proxy.type = "socks5";
  proxy.host = std::move(*address);
  proxy.port = *port;
  // Every imported proxy gets the program's default probe target, with auto-detection on.
  proxy.probe_target = kDefaultProbeTarget;
  proxy.auto_detect = true;
  proxy.username = tag_value(view(inner), p.username);
  proxy.password = tag_value(view(inner), p.password);
  return proxy;
}

std::optional<Action> action_of(std::string_view type) {
  // Chains become a plain proxy action; an unknown type leaves the rule skipped.
  if (type == "Proxy" || type == "ProxyChain") return Action::proxy;
  if (type == "Direct") return Action::direct;
  if (type == "Block") return Action::block;
  return std::nullopt;
}

bool starts_with_digit(std::string_view s) { return !s.empty() && s.front() >= '0' && s.front() <= '9'; }

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// "10.*.*.*", "192.168.*.*", "192.168.1.*" (a shorter "10.*" too, the star
// standing for the rest): whole octets, as the network they cover.
std::optional<std::string> octet_wildcard_network(std::string_view item) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = item.find('.', start);
    // Splits on every dot and keeps empty parts, so an address with two dots in a row has an empty
    // part there.
    parts.push_back(item.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  constexpr std::size_t kOctets = 4;
  if (parts.size() > kOctets) return std::nullopt;
  std::size_t fixed = 0;
  while (fixed < parts.size() && parts[fixed] != "*") ++fixed;
  if (fixed == parts.size()) return std::nullopt;
  for (std::size_t i = fixed; i < parts.size(); ++i)
    if (parts[i] != "*") return std::nullopt;
  // A lone "*" is a name pattern, not an address.
  if (fixed == 0 && parts.size() < kOctets) return std::nullopt;
  std::string address;
  for (std::size_t i = 0; i < kOctets; ++i) {
    if (i > 0) address.push_back('.');
    address.append(i < fixed ? parts[i] : std::string_view("0"));
  }
  // An assembled address that ipv4::parse refuses gives nothing, and the target falls to the later
  // checks.
  if (!ipv4::parse(address)) return std::nullopt;
  return fmt::format("{}/{}", address, fixed * 8);
}

// Whether the rules' own name patterns say what a wildcard target means:
// "*.domain" and "*text*", with no other wildcard in them.
bool name_pattern_carries(std::string_view item) {
  // "*.example.org" and "*mail*" carry; "*.a*.org" and "a*b" do not.
  if (item.starts_with("*.")) return !has_wildcard(item.substr(2));
  if (item.size() >= 3 && item.front() == '*' && item.back() == '*') return !has_wildcard(item.substr(1, item.size() - 2));
  return false;
}

// "/…/" is read by the rules as a regular expression, stars and all.
bool is_expression(std::string_view item) { return item.size() >= 2 && item.front() == '/' && item.back() == '/'; }

// Digits, dots and wildcards, with a digit among them.
bool looks_like_address(std::string_view item) {
  return item.find_first_not_of("0123456789.*?") == std::string_view::npos &&
         item.find_first_of("0123456789") != std::string_view::npos;
}

// One profile target into the rule's `ip` or `host`, or a note.
void add_target(const std::string& rule_name, const std::string& item, Match& match,
                std::vector<std::string>& notes) {
  if (item.starts_with('%') && item.ends_with('%')) {
    notes.push_back(fmt::format("правило «{}»: подстановка {} пропущена, локальные адреса и так идут напрямую",
                                rule_name, item));
  } else if (text::ascii_lower(item) == "localhost" || item == "127.0.0.1") {
    // Both spellings become the whole loopback network.
    match.ip.emplace_back("127.0.0.0/8");
  } else if (item.find(':') != std::string::npos) {
    notes.push_back(
        fmt::format("правило «{}»: адрес IPv6 {} пропущен, IPv6 пока не перехватывается", rule_name, item));
  } else if (auto network = octet_wildcard_network(item)) {
    match.ip.push_back(std::move(*network));
  } else if (item.find('-') != std::string::npos) {
    // Also a host name with a hyphen: reported rather than guessed at.
    notes.push_back(fmt::format("правило «{}»: диапазон адресов {} не поддерживается, задайте его подсетью",
                                rule_name, item));
  } else if (starts_with_digit(item) && parse_network(item)) {
    match.ip.push_back(item);
  } else if (has_wildcard(item) && looks_like_address(item)) {
    notes.push_back(fmt::format("правило «{}»: шаблон адреса {} не поддерживается, задайте его подсетью",
                                rule_name, item));
  } else if (has_wildcard(item) && !name_pattern_carries(item) && !is_expression(item)) {
    // As a name it would match nothing.
    notes.push_back(fmt::format("правило «{}»: шаблон имени {} не поддерживается, пропущен", rule_name, item));
  } else {
    match.host.push_back(text::ascii_lower(item));
  }
}

void read_rule(std::string_view attributes, std::string_view body, ImportResult& out) {
  const Patterns& p = patterns();
  // A rule without a name gets a fixed placeholder title, which also appears in its notes.
  const std::string name = tag_value(body, p.name).value_or("Без названия");
  re2::StringPiece type;
  // Only the first Action element in the body counts.
  const auto action = RE2::PartialMatch(piece(body), p.action, &type) ? action_of(view(type)) : std::nullopt;
  if (!action) {
    out.notes.push_back(fmt::format("правило «{}»: не понял действие, пропущено", name));
    return;
  }
  const auto applications = tag_value(body, p.applications);
  const auto targets = tag_value(body, p.targets);
  const auto ports = tag_value(body, p.ports);
  // A rule with none of the three lists is the profile's default rule, so only its action is kept.
  if (!applications && !targets && !ports) {
    out.default_action = *action;  // the profile's default rule; a later one wins
    return;
  }

  Rule rule;
  // Because of the suffix, merge_into's name check skips a rule that was already imported once.
  rule.name = fmt::format("{} [из Proxifier]", name);
  // Enabled unless the attribute text contains exactly enabled="false"; any other spelling leaves
  // the rule on.
  rule.enabled = attributes.find(R"(enabled="false")") == std::string_view::npos;
  rule.action = *action;
  // Application names are kept as written, whereas host names are lowercased.
  rule.match.process = list_value(body, p.applications);
  for (const std::string& item : list_value(body, p.targets)) add_target(name, item, rule.match, out.notes);
  // Each port item must be a single 16-bit number; ranges and any other text become notes.
  for (const std::string& item : list_value(body, p.ports)) {
    if (const auto port = text::parse_u16(item))
      rule.match.port.push_back(*port);
    else
      out.notes.push_back(fmt::format("правило «{}»: диапазон портов «{}» не поддерживается", name, item));
  }
  const Match& m = rule.match;
  // A rule whose every condition ended as a note is skipped with a note instead of being added
  // without conditions.
  if (m.process.empty() && m.host.empty() && m.ip.empty() && m.port.empty()) {
    out.notes.push_back(fmt::format("правило «{}»: не осталось условий, пропущено", name));
    return;
  }
  out.rules.push_back(std::move(rule));
}

constexpr std::string_view kProfileFolder = "Proxifier4";
constexpr std::string_view kProfilesSubfolder = "Profiles";
constexpr std::string_view kDefaultProfile = "Default.ppx";

}  // namespace

std::optional<std::filesystem::path> default_profile_path() {
  // No settings folder, a folder path that is not valid UTF-8, or no file at the path all give
  // nothing.
  const auto folder = platform::user_settings_folder();
  if (!folder || !text::is_valid_utf8(utf8_of(*folder))) return std::nullopt;
  const auto path =
      *folder / path_from_utf8(kProfileFolder) / path_from_utf8(kProfilesSubfolder) / path_from_utf8(kDefaultProfile);
  std::error_code ec;
  // A failed status counts as not existing, so errors read as no profile.
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) return std::nullopt;
  return path;
}

Result<ImportResult> import_file(const std::filesystem::path& path) {
  const auto bytes = platform::read_file(path);
  // Read errors and non-UTF-8 text both fail with the path in the message.
  if (!bytes) return fail(fmt::format("не читается профиль {}: {}", utf8_of(path), bytes.error()));
  if (!text::is_valid_utf8(*bytes))
    return fail(fmt::format("не читается профиль {}: текст не в кодировке UTF-8", utf8_of(path)));
  return parse_profile(*bytes);
}

ImportResult parse_profile(std::string_view text) {
  ImportResult out;
  // The proxy is read once from the whole text; the rules follow in document order.
  out.proxy = read_proxy(text, out.notes);
  re2::StringPiece input = piece(text);
  re2::StringPiece attributes, body;
  while (RE2::FindAndConsume(&input, patterns().rule, &attributes, &body)) read_rule(view(attributes), view(body), out);
  return out;
}

MergeOutcome merge_into(Config& config, const ImportResult& imported) {
  MergeOutcome outcome;
  for (const Rule& rule : imported.rules) {
    // Matching is by name only: a name already present is left as it is and not counted, so of two
    // imported rules with one name, only the first is added.
    const bool known = std::any_of(config.rules.begin(), config.rules.end(),
                                   [&](const Rule& existing) { return existing.name == rule.name; });
    if (known) continue;
    config.rules.push_back(rule);
    ++outcome.appended;
  }
  if (imported.proxy) {
    const ProxyCfg& now = *imported.proxy;
    // The change message appears only when host or port differs, but the imported proxy replaces
    // the current one either way, credentials included.
    if (now.host != config.proxy.host || now.port != config.proxy.port)
      outcome.proxy_change = fmt::format("Прокси из профиля: {}:{} (было {}:{})\n", now.host, now.port,
                                         config.proxy.host, config.proxy.port);
    config.proxy = now;
  }
  // Set only when the profile had a default rule; otherwise the current default stays.
  if (imported.default_action) config.default_action = *imported.default_action;
  return outcome;
}

std::string report_text(const MergeOutcome& outcome, std::size_t rules_now, const std::vector<std::string>& notes,
                        std::string_view config_path) {
  // Example: 3 appended with 10 in total and no notes gives the two count lines and then the saved
  // path.
  std::string out = fmt::format("Перенесено правил: {}\nВсего правил теперь: {}\n", outcome.appended, rules_now);
  if (!notes.empty()) {
    out += "\nЧто перенести не удалось:\n";
    for (const std::string& note : notes) out += fmt::format("  • {}\n", note);
  }
  out += fmt::format("\nКонфигурация сохранена: {}\n", config_path);
  return out;
}

}  // namespace import
