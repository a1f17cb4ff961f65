/*
 * Turns facts about the machine into a list of check results, each with a title, a detail, a
 * status and optional advice and action. On Linux, apply_kernel_tables first fills the adapters in
 * NetworkFacts from the route table, the IPv6 address table and resolv.conf. adapter_records then
 * condenses the adapters into records, and the DNS, IPv6 and interceptor checks judge those
 * records. run_checks drives everything in a fixed order: it arms the DNS probe, performs a
 * lookup, waits, disarms, and then runs each check. lookup_request and lookup_outcome build a
 * plain DNS query and classify its reply, for use where no platform lookup exists.
 */
#include "checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "firewall.h"
#include "ipv4.h"
#include "text.h"

namespace checks {

namespace {

constexpr const char* kDnsTitle = "Шифрование DNS";
constexpr const char* kIpv6Title = "IPv6 на подключении";
constexpr const char* kProxyTitle = "Системный прокси";
constexpr const char* kInterceptorsTitle = "Другие перехватчики трафика";
constexpr const char* kFirewallTitle = "Брандмауэр Windows";

// The kernel route flag bits for a route that is up and for one that goes through a gateway.
constexpr std::uint32_t kRouteUp = 0x1;
constexpr std::uint32_t kRouteGateway = 0x2;
// 1.1.1.1, the destination whose interface carries the internet traffic.
constexpr std::array<std::uint8_t, 4> kInternetProbe{1, 1, 1, 1};

// Advice defaults to empty and the action to kNoAction, which is what the passing and unchecked
// results use.
CheckResult result(const char* title, std::string detail, std::uint8_t status, const char* advice = "",
                   std::uint8_t action = kNoAction) {
  CheckResult r;
  r.detail = std::move(detail);
  r.title = title;
  r.advice = advice;
  r.status = status;
  r.action = action;
  return r;
}

// Splits on '\n' with no empty trailing piece: "a\nb\n" gives "a" and "b", and empty text gives
// none.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The whole field must be hexadecimal digits. An empty field, a "0x" prefix or trailing text gives
// nothing, so the header lines of kernel tables drop out.
std::optional<std::uint32_t> hex32(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> dec32(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kernel prints the route table's addresses as the hexadecimal of the
// 32-bit value in the machine's (little-endian) order: bytes low to high.
std::array<std::uint8_t, 4> route_address(std::uint32_t v) {
  // The field "0100A8C0" is 0x0100A8C0, whose bytes low to high are 192.168.0.1.
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

int prefix_length(std::array<std::uint8_t, 4> mask) {
  int n = 0;
  for (auto b : mask)
    for (int bit = 7; bit >= 0; --bit) n += (b >> bit) & 1;
  return n;
}

bool covers(std::array<std::uint8_t, 4> dest, std::array<std::uint8_t, 4> mask, std::array<std::uint8_t, 4> addr) {
  for (std::size_t i = 0; i < 4; ++i)
    if ((addr[i] & mask[i]) != (dest[i] & mask[i])) return false;
  return true;
}

// Returns the first adapter whose friendly name matches exactly, or null; callers skip lines
// naming an adapter that is not there.
platform::AdapterInfo* adapter_named(platform::NetworkFacts& facts, std::string_view name) {
  for (auto& a : facts.adapters)
    if (a.friendly_name == name) return &a;
  return nullptr;
}

std::string quoted_names(const std::vector<const AdapterRecord*>& adapters) {
  std::string out;
  for (const AdapterRecord* a : adapters) {
    if (!out.empty()) out += ", ";
    out += fmt::format("«{}»", a->friendly_name);
  }
  return out;
}

// An absent or blank setting becomes nothing, so callers can fall back. Any user and password are
// dropped before the value is shown.
std::optional<std::string> setting(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return without_credentials(trimmed);
}

// Upper-case letters do not count, so the text must be lower-cased first.
bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A maximal run of ASCII letters and digits equal to `word` (text in lower case).
bool has_word(std::string_view text, std::string_view word) {
  // "tun" is found in "tap tun adapter" but not in "wintun", which forms one run of its own.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    if (text.substr(start, i - start) == word) return true;
  }
  return false;
}

}  // namespace

// --- adapters --------------------------------------------------------------------------

void apply_kernel_tables(platform::NetworkFacts& facts) {
  int best_prefix = -1;
  std::uint32_t best_metric = 0;
  std::optional<std::string_view> best_name;
  for (const std::string_view line : lines(facts.route_table)) {
    const auto f = text::fields(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8) continue;
    const auto dest = hex32(f[1]), gateway = hex32(f[2]), flags = hex32(f[3]), mask = hex32(f[7]);
    const auto metric = dec32(f[6]);
    // Lines with fewer fields or any unparsable field are skipped, as are routes that are not up.
    if (!dest || !gateway || !flags || !mask || !metric || !(*flags & kRouteUp)) continue;
    // Any up gateway route marks its adapter, whether or not that route covers the probe address.
    if ((*flags & kRouteGateway) && *gateway != 0)
      if (auto* a = adapter_named(facts, f[0])) a->ipv4_gateway = true;
    if (!covers(route_address(*dest), route_address(*mask), kInternetProbe)) continue;
    const int prefix = prefix_length(route_address(*mask));
    if (prefix > best_prefix || (prefix == best_prefix && *metric < best_metric)) {
      best_prefix = prefix;
      best_metric = *metric;
      best_name = f[0];
    }
  }
  // If the best route names an adapter absent from the list, best_index is left as it was.
  if (best_name)
    if (const auto* a = adapter_named(facts, *best_name)) facts.best_index = a->index;

  for (const std::string_view line : lines(facts.ipv6_table)) {
    // address ifindex prefix scope flags name
    const auto f = text::fields(line);
    // The address field must be exactly 32 hex digits, two per byte of the 16.
    if (f.size() < 6 || f[0].size() != 32) continue;
    std::array<std::uint8_t, 16> addr{};
    bool ok = true;
    for (std::size_t i = 0; i < 16 && ok; ++i) {
      const auto byte = hex32(f[0].substr(i * 2, 2));
      ok = byte.has_value();
      if (ok) addr[i] = static_cast<std::uint8_t>(*byte);
    }
    if (!ok) continue;
    if (auto* a = adapter_named(facts, f[5])) a->ipv6_addresses.push_back(addr);
  }

  // resolv.conf is the machine's, not an adapter's: its servers serve all.
  bool v4 = false, v6 = false;
  // A nameserver that parses as IPv4 counts as v4; otherwise any colon in it counts as v6.
  for (const std::string_view line : lines(facts.resolver_conf)) {
    const auto f = text::fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    if (ipv4::parse(f[1]))
      v4 = true;
    else if (f[1].find(':') != std::string_view::npos)
      v6 = true;
  }
  // Flags are only ever set here, never cleared, so whatever the platform already reported stands.
  for (auto& a : facts.adapters) {
    if (a.if_type == platform::kSoftwareLoopback) continue;
    a.dns_ipv4 = a.dns_ipv4 || v4;
    a.dns_ipv6 = a.dns_ipv6 || v6;
  }
}

std::vector<AdapterRecord> adapter_records(const platform::NetworkFacts& facts) {
  std::vector<AdapterRecord> out;
  for (const auto& a : facts.adapters) {
    if (a.if_type == platform::kSoftwareLoopback) continue;
    AdapterRecord r;
    r.friendly_name = a.friendly_name;
    r.description = a.description;
    r.up = a.up;
    r.ipv4_gateway = a.ipv4_gateway;
    r.ipv6_enabled = a.ipv6_enabled;
    // Global unicast addresses are 2000::/3, that is, top three bits 001.
    r.global_ipv6 = std::any_of(a.ipv6_addresses.begin(), a.ipv6_addresses.end(),
                                [](const auto& addr) { return (addr[0] & 0xE0) == 0x20; });
    // Without a best route from the table, every up adapter with an IPv4 gateway counts as
    // carrying the internet.
    r.internet = a.up && (facts.best_index ? a.index == *facts.best_index : a.ipv4_gateway);
    r.dns_ipv4 = a.dns_ipv4;
    r.dns_ipv6 = a.dns_ipv6;
    out.push_back(std::move(r));
  }
  return out;
}

// --- the checks ------------------------------------------------------------------------

CheckResult dns_check(const DnsFinding& finding) {
  // The first matching case wins: no engine, then the query seen, then DNS only over IPv6, then
  // the lookup outcome.
  if (finding.no_engine)
    return result(kDnsTitle, "Перехват не запущен, поэтому путь запросов DNS проверить нельзя.", kNotChecked);
  if (finding.seen)
    return result(kDnsTitle, "Запросы имён проходят через Quillmesh, правила по сайтам работают.", kOk);
  if (finding.ipv6_only_dns)
    return result(kDnsTitle,
                  "Windows спрашивает адреса сайтов у DNS-сервера по IPv6, а Quillmesh видит только запросы по "
                  "IPv4. Правила по именам сайтов при этом не срабатывают.",
                  kNeedsFixing,
                  "Сетевые подключения › свойства подключения › «IP версии 4 (TCP/IPv4)» › «Свойства»: укажите "
                  "адрес DNS-сервера IPv4 или снимите «IP версии 6 (TCP/IPv6)». Затем нажмите «Проверить снова».",
                  kNetworkConnections);
  // A lookup that got an answer, or a no-such-name reply, while the probe saw nothing means the
  // query reached a server by another path.
  if (finding.lookup != platform::LookupOutcome::Failed)
    return result(kDnsTitle,
                  "Windows узнаёт адреса сайтов мимо Quillmesh — обычно из-за включённого шифрования DNS. "
                  "Правила по именам сайтов при этом не срабатывают.",
                  kNeedsFixing,
                  "Параметры › Сеть и Интернет › ваше подключение › «Назначение DNS-сервера» › «Изменить»: "
                  "шифрование — «Незашифрованный». Затем нажмите «Проверить снова».",
                  kNetworkStatus);
  return result(kDnsTitle, "Проверить не удалось: DNS-сервер не ответил. Проверьте подключение к сети.",
                kNotChecked);
}

// Only adapters that carry the internet count. The result is true when some of them have an IPv6
// DNS server and none has an IPv4 one.
bool ipv6_only_dns(const std::vector<AdapterRecord>& adapters) {
  bool v4 = false, v6 = false;
  for (const auto& a : adapters) {
    if (!a.internet) continue;
    v4 = v4 || a.dns_ipv4;
    v6 = v6 || a.dns_ipv6;
  }
  return v6 && !v4;
}

CheckResult ipv6_check(const std::vector<AdapterRecord>& adapters) {
  std::vector<const AdapterRecord*> selected;
  for (const auto& a : adapters)
    if (a.internet && a.ipv6_enabled) selected.push_back(&a);
  if (selected.empty()) return result(kIpv6Title, "IPv6 выключен на подключении, через которое идёт интернет.", kOk);
  // The detail differs only by whether any selected adapter already has a global IPv6 address.
  const bool global = std::any_of(selected.begin(), selected.end(), [](const auto* a) { return a->global_ipv6; });
  const std::string names = quoted_names(selected);
  std::string detail =
      global ? fmt::format("На подключении {} включён IPv6, и у него есть адрес в интернете. Quillmesh перехватывает "
                           "соединения по IPv4 — программы, выбравшие IPv6, идут мимо правил.",
                           names)
             : fmt::format("На подключении {} включён IPv6. Сейчас адреса IPv6 в интернете нет, но он может "
                           "появиться в другой сети — и часть соединений пойдёт мимо правил.",
                           names);
  return result(kIpv6Title, std::move(detail), kNeedsFixing,
                "Сетевые подключения › свойства подключения › снимите «IP версии 6 (TCP/IPv6)». Для обычной "
                "работы сайтов и программ это ничего не меняет.",
                kNetworkConnections);
}

std::string without_credentials(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = address.find_first_of("/?#", start);
  const std::string_view authority = address.substr(start, path == std::string_view::npos ? path : path - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
}

CheckResult proxy_check(const platform::InternetSettings& settings) {
  constexpr const char* kAdvice =
      "Выключите системный прокси в программе, которая его включила, или в Параметрах › Сеть и Интернет › Прокси.";
  // Only a value of exactly 1 counts as on; absent or any other value is off.
  const bool on = settings.proxy_enable == 1u;
  if (on) {
    const std::string address = setting(settings.proxy_server).value_or("(адрес не указан)");
    return result(kProxyTitle,
                  fmt::format("Включён системный прокси {}. Браузеры и многие программы отправляют трафик прямо на "
                              "него, и правила Quillmesh к ним не применяются.",
                              address),
                  kNeedsFixing, kAdvice, kProxySettings);
  }
  // The configuration script is looked at only when the proxy itself is off.
  if (const auto script = setting(settings.auto_config_url))
    return result(kProxyTitle,
                  fmt::format("Задан сценарий настройки прокси ({}). Браузеры и многие программы могут отправлять "
                              "трафик мимо правил Quillmesh.",
                              *script),
                  kNeedsFixing, kAdvice, kProxySettings);
  return result(kProxyTitle, "Системный прокси Windows выключен.", kOk);
}

std::optional<std::string> virtual_adapter_finding(const AdapterRecord& adapter) {
  // Names are compared with the lower-cased description, and only for adapters that carry the
  // internet.
  static constexpr std::array<std::string_view, 12> kNames{
      "wintun", "wireguard", "tap-windows", "openvpn", "tun",       "sing-box",
      "hiddify", "outline", "amnezia",     "anyconnect", "fortinet", "cloudflare warp"};
  if (!adapter.internet) return std::nullopt;
  const std::string description = text::ascii_lower(adapter.description);
  for (const std::string_view name : kNames) {
    // "tun" must be a whole word; every other name matches anywhere, so "TAP-Windows Adapter"
    // matches "tap-windows".
    const bool match = name == "tun" ? has_word(description, name) : description.find(name) != std::string::npos;
    if (match) return fmt::format("виртуальный адаптер «{}» ({})", adapter.friendly_name, adapter.description);
  }
  return std::nullopt;
}

// A case-insensitive substring test of the program's name against the process listing text.
bool listing_shows(std::string_view listing, std::string_view program) {
  return text::ascii_lower(listing).find(text::ascii_lower(program)) != std::string::npos;
}

const std::vector<std::string>& interceptor_programs() {
  static const std::vector<std::string> kPrograms{"proxifier.exe"};
  return kPrograms;
}

CheckResult interceptor_check(const std::vector<AdapterRecord>& adapters,
                              const std::vector<std::string>& running_interceptors) {
  // Adapter findings come first, then running programs, all joined with "; ".
  std::vector<std::string> findings;
  for (const auto& a : adapters)
    if (auto found = virtual_adapter_finding(a)) findings.push_back(std::move(*found));
  for (const auto& program : running_interceptors) findings.push_back(fmt::format("запущен {}", program));
  if (findings.empty())
    return result(kInterceptorsTitle, "Других программ, перенаправляющих весь трафик, не видно.", kOk);
  std::string joined;
  for (const auto& f : findings) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return result(kInterceptorsTitle,
                fmt::format("Найдено: {}. Две программы перехвата спорят за одни и те же соединения.", joined),
                kNeedsFixing,
                "Закройте другую программу перехвата (через её значок в трее) или отключите её режим "
                "перенаправления всего трафика. Прокси-расширения браузера тоже выключите.",
                kNetworkConnections);
}

// No facts means the platform has no firewall to ask; facts holding an error give a not-checked
// result with that error; otherwise the blocking rules decide.
CheckResult firewall_check(const std::optional<Result<platform::FirewallFacts>>& facts, std::string_view program,
                           std::uint16_t port) {
  if (!facts)
    return result(kFirewallTitle, "Брандмауэра Windows здесь нет; правила iptables и nftables Quillmesh не проверяет.",
                  kNotChecked);
  if (!*facts)
    return result(kFirewallTitle, fmt::format("Проверить не удалось: {}.", facts->error()), kNotChecked);
  const auto found = firewall::blockers(**facts, program, port);
  if (found.empty()) return result(kFirewallTitle, "Брандмауэр Windows пропускает перехваченные соединения к Quillmesh.", kOk);
  return result(kFirewallTitle,
                fmt::format("Брандмауэр Windows не пропустит перехваченные соединения к Quillmesh: {}.",
                            firewall::joined(found)),
                kNeedsFixing,
                "«Открыть настройки» › «Правила для входящих подключений»: удалите или отключите названные правила. "
                "Запрет всех входящих снимается в «Свойствах» брандмауэра, на вкладке профиля сети: «Входящие "
                "подключения» — «Блокировать (по умолчанию)». Затем нажмите «Проверить снова».",
                kFirewallSettings);
}

// --- the Linux lookup pieces -------------------------------------------------------------

std::optional<std::uint32_t> nameserver_of(std::string_view resolv_conf) {
  // Returns the first nameserver that parses as IPv4, in network order; IPv6 nameservers are
  // skipped.
  for (const std::string_view line : lines(resolv_conf)) {
    const auto f = text::fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    if (const auto addr = ipv4::parse(f[1])) return ipv4::to_network(*addr);
  }
  return std::nullopt;
}

// The header is the two id bytes, flags 0x0100 (recursion desired), one question and zero answer,
// authority and additional records.
std::string lookup_request(std::uint16_t id, std::string_view name) {
  std::string m;
  m.push_back(static_cast<char>(id >> 8));
  m.push_back(static_cast<char>(id & 0xFF));
  m += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty or over-long label ends the name, so "example.com." stops after "com" and "a..b"
    // keeps only "a".
    if (label.empty() || label.size() > 63) break;
    m.push_back(static_cast<char>(label.size()));
    m += label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  m += std::string("\x00\x00\x01\x00\x01", 5);  // end of name, type A, class IN
  return m;
}

platform::LookupOutcome lookup_outcome(std::string_view reply, std::uint16_t id) {
  // A reply needs the 12-byte header, the response bit set and the same id; its low four bits of
  // byte 3 are the response code.
  if (reply.size() < 12) return platform::LookupOutcome::Failed;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(reply[i]); };
  const bool is_reply = (byte(2) & 0x80) != 0;
  if (!is_reply || byte(0) != (id >> 8) || byte(1) != (id & 0xFF)) return platform::LookupOutcome::Failed;
  switch (byte(3) & 0x0F) {
    // Code 0 is no error and code 3 is no such name; every other code counts as failed.
    case 0: return platform::LookupOutcome::Answered;
    case 3: return platform::LookupOutcome::NoSuchName;
    default: return platform::LookupOutcome::Failed;
  }
}

// --- the run -----------------------------------------------------------------------------

std::vector<CheckResult> run_checks(DnsProbe& probe, const System& system) {
  std::vector<CheckResult> results;
  DnsFinding dns;
  dns.no_engine = probe.no_engine.load();
  if (!dns.no_engine) {
    // Arming precedes the lookup so that the query is recognised, and disarming follows the wait.
    probe.arm(kProbeName);
    dns.lookup = system.lookup(kProbeName);
    // The capture thread may still be looking at the query.
    system.sleep(kProbeWait);
    probe.disarm();
    dns.seen = probe.seen();
  }
  const std::vector<AdapterRecord> adapters = adapter_records(system.network());
  dns.ipv6_only_dns = ipv6_only_dns(adapters);
  results.push_back(dns_check(dns));
  results.push_back(ipv6_check(adapters));
  results.push_back(proxy_check(system.internet_settings()));

  std::vector<std::string> running;
  // A program counts as running only when its listing could be read and shows the name.
  for (const auto& program : interceptor_programs()) {
    const auto listing = system.listing(program);
    if (listing && listing_shows(*listing, program)) running.push_back(program);
  }
  results.push_back(interceptor_check(adapters, running));

  // A missing firewall query gives no facts, which the check reports as not checked.
  results.push_back(firewall_check(system.firewall ? system.firewall() : std::nullopt, system.program,
                                   system.relay_port));
  return results;
}

}  // namespace checks
