// The system checks: each decision from tables of adapter records, registry
// values and process listings, the kernel tables read on Linux, the probe,
// and a whole run over a stand-in system.

#include "checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall.h"
#include "paths.h"

namespace {

using checks::AdapterRecord;
using platform::AdapterInfo;
using platform::LookupOutcome;

constexpr std::array<std::uint8_t, 16> kLinkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
constexpr std::array<std::uint8_t, 16> kGlobal{0x2a, 0x02, 0x06, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

AdapterInfo adapter(std::string name, std::string description, std::uint32_t index, bool up, bool gateway,
                    bool ipv6 = false, std::vector<std::array<std::uint8_t, 16>> v6 = {}) {
  AdapterInfo a;
  a.friendly_name = std::move(name);
  a.description = std::move(description);
  a.index = index;
  a.up = up;
  a.ipv4_gateway = gateway;
  a.ipv6_enabled = ipv6;
  a.ipv6_addresses = std::move(v6);
  return a;
}

AdapterRecord record(std::string name, std::string description, bool internet, bool ipv6 = false,
                     bool global = false) {
  AdapterRecord r;
  r.friendly_name = std::move(name);
  r.description = std::move(description);
  r.up = true;
  r.internet = internet;
  r.ipv6_enabled = ipv6;
  r.global_ipv6 = global;
  return r;
}

TEST(Adapters, InternetAdapterSelection) {
  platform::NetworkFacts facts;
  AdapterInfo loopback = adapter("Loopback Pseudo-Interface 1", "Software Loopback Interface 1", 1, true, false);
  loopback.if_type = platform::kSoftwareLoopback;
  facts.adapters = {loopback, adapter("Wi-Fi", "Intel Wi-Fi 6 AX201", 12, true, true),
                    adapter("Ethernet", "Realtek PCIe GbE", 7, true, true),
                    adapter("VPN", "WireGuard Tunnel", 30, false, false)};

  // Best interface known: exactly that one, and only while up.
  facts.best_index = 7;
  auto records = checks::adapter_records(facts);
  ASSERT_EQ(records.size(), 3u) << "loopback is skipped";
  EXPECT_FALSE(records[0].internet);
  EXPECT_TRUE(records[1].internet);
  EXPECT_FALSE(records[2].internet);
  facts.adapters[2].up = false;
  records = checks::adapter_records(facts);
  EXPECT_FALSE(records[1].internet);

  // Best interface unknown: every adapter that is up with an IPv4 gateway.
  facts.best_index.reset();
  facts.adapters[2].up = true;
  records = checks::adapter_records(facts);
  EXPECT_TRUE(records[0].internet);
  EXPECT_TRUE(records[1].internet);
  EXPECT_FALSE(records[2].internet);
}

TEST(Adapters, GlobalAddressIsIn2000Slash3) {
  platform::NetworkFacts facts;
  facts.adapters = {adapter("a", "", 1, true, true, true, {kLinkLocal}),
                    adapter("b", "", 2, true, true, true, {kLinkLocal, kGlobal}),
                    adapter("c", "", 3, true, true, true, {{0x3f, 0xff}}),
                    adapter("d", "", 4, true, true, true, {{0x40}})};
  const auto records = checks::adapter_records(facts);
  EXPECT_FALSE(records[0].global_ipv6);
  EXPECT_TRUE(records[1].global_ipv6);
  EXPECT_TRUE(records[2].global_ipv6);
  EXPECT_FALSE(records[3].global_ipv6);
}

// /proc/net/route and /proc/net/if_inet6 as a laptop on Wi-Fi with a
// WireGuard tunnel holding two half-default routes shows them.
TEST(Adapters, KernelTablesGiveGatewaysAddressesAndBestInterface) {
  platform::NetworkFacts facts;
  facts.adapters = {adapter("lo", "lo", 1, true, false), adapter("wlan0", "wlan0 (wlan)", 3, true, false, true),
                    adapter("wg0", "wg0 (wireguard)", 9, true, false, true)};
  facts.adapters[0].if_type = platform::kSoftwareLoopback;
  facts.route_table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"
      "wg0\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n";
  facts.ipv6_table =
      "fe80000000000000021122fffe334455 03 40 20 80    wlan0\n"
      "2a0206b8000000000000000000000001 09 40 00 80      wg0\n"
      "00000000000000000000000000000001 01 80 10 80       lo\n";
  checks::apply_kernel_tables(facts);
  EXPECT_EQ(facts.best_index, 9u) << "0.0.0.0/1 is longer than the default route";
  EXPECT_TRUE(facts.adapters[1].ipv4_gateway);
  EXPECT_FALSE(facts.adapters[2].ipv4_gateway);
  ASSERT_EQ(facts.adapters[1].ipv6_addresses.size(), 1u);
  EXPECT_EQ(facts.adapters[1].ipv6_addresses[0], kLinkLocal);
  const auto records = checks::adapter_records(facts);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].internet);
  EXPECT_TRUE(records[1].internet);
  EXPECT_TRUE(records[1].global_ipv6);

  // Without the tunnel's routes the default route's interface carries it.
  facts.route_table = facts.route_table.substr(0, facts.route_table.find("wg0"));
  facts.best_index.reset();
  checks::apply_kernel_tables(facts);
  EXPECT_EQ(facts.best_index, 3u);
  // Broken lines are skipped.
  facts.route_table = "garbage\nwlan0 zz 0 3 0 0 0 0\n";
  facts.best_index.reset();
  checks::apply_kernel_tables(facts);
  EXPECT_FALSE(facts.best_index);
}

TEST(DnsCheck, Verdicts) {
  const struct {
    checks::DnsFinding finding;
    std::uint8_t status, action;
    const char* detail_start;
  } cases[] = {
      {{true, false, LookupOutcome::Answered}, 2, 255, "Перехват не запущен, поэтому путь запросов DNS проверить нельзя."},
      {{false, true, LookupOutcome::Answered}, 0, 255, "Запросы имён проходят через Quillmesh"},
      {{false, true, LookupOutcome::Failed}, 0, 255, "Запросы имён проходят через Quillmesh"},
      {{false, false, LookupOutcome::Answered}, 1, 0, "Windows узнаёт адреса сайтов мимо Quillmesh"},
      {{false, false, LookupOutcome::NoSuchName}, 1, 0, "Windows узнаёт адреса сайтов мимо Quillmesh"},
      {{false, false, LookupOutcome::Failed}, 2, 255,
       "Проверить не удалось: DNS-сервер не ответил. Проверьте подключение к сети."},
  };
  for (const auto& c : cases) {
    const CheckResult r = checks::dns_check(c.finding);
    EXPECT_STREQ(r.title, "Шифрование DNS");
    EXPECT_EQ(r.status, c.status) << c.detail_start;
    EXPECT_EQ(r.action, c.action) << c.detail_start;
    EXPECT_EQ(r.detail.rfind(c.detail_start, 0), 0u) << r.detail;
    EXPECT_EQ(std::string(r.advice).empty(), c.status != 1) << c.detail_start;
  }
}

// A resolver reached over IPv6 never crosses the IPv4 interception: that is
// said as it is, not blamed on encryption.
TEST(DnsCheck, Ipv6OnlyServersHaveADetailOfTheirOwn) {
  const char* kIpv6Dns = "Windows спрашивает адреса сайтов у DNS-сервера по IPv6, а Quillmesh видит только запросы "
                         "по IPv4. Правила по именам сайтов при этом не срабатывают.";
  const struct {
    checks::DnsFinding finding;
    std::uint8_t status, action;
    const char* detail_start;
  } cases[] = {
      {{false, false, LookupOutcome::Answered, true}, 1, 1, kIpv6Dns},
      {{false, false, LookupOutcome::NoSuchName, true}, 1, 1, kIpv6Dns},
      {{false, false, LookupOutcome::Failed, true}, 1, 1, kIpv6Dns},  // Linux: no IPv4 server to ask
      {{false, true, LookupOutcome::Answered, true}, 0, 255, "Запросы имён проходят через Quillmesh"},
      {{true, false, LookupOutcome::Answered, true}, 2, 255, "Перехват не запущен"},
  };
  for (const auto& c : cases) {
    const CheckResult r = checks::dns_check(c.finding);
    EXPECT_EQ(r.status, c.status) << c.detail_start;
    EXPECT_EQ(r.action, c.action) << c.detail_start;
    EXPECT_EQ(r.detail.rfind(c.detail_start, 0), 0u) << r.detail;
  }
  EXPECT_STREQ(checks::dns_check({false, false, LookupOutcome::Answered, true}).advice,
               "Сетевые подключения › свойства подключения › «IP версии 4 (TCP/IPv4)» › «Свойства»: укажите адрес "
               "DNS-сервера IPv4 или снимите «IP версии 6 (TCP/IPv6)». Затем нажмите «Проверить снова».");

  // Only the internet adapters' servers count.
  const auto with_dns = [](bool internet, bool v4, bool v6) {
    AdapterRecord r = record("a", "", internet);
    r.dns_ipv4 = v4;
    r.dns_ipv6 = v6;
    return r;
  };
  const struct {
    std::vector<AdapterRecord> adapters;
    bool ipv6_only;
  } families[] = {
      {{with_dns(true, false, true)}, true},
      {{with_dns(true, true, true)}, false},
      {{with_dns(true, true, false)}, false},
      {{with_dns(true, false, false)}, false},
      {{with_dns(true, false, true), with_dns(true, true, false)}, false},
      {{with_dns(true, false, true), with_dns(false, true, false)}, true},
      {{with_dns(false, false, true)}, false},
      {{}, false},
  };
  for (std::size_t i = 0; i < std::size(families); ++i)
    EXPECT_EQ(checks::ipv6_only_dns(families[i].adapters), families[i].ipv6_only) << "case " << i;
}

// Linux: resolv.conf names the machine's servers; every adapter but loopback asks them.
TEST(Adapters, ResolverConfigurationGivesTheDnsFamilies) {
  const struct {
    const char* conf;
    bool v4, v6;
  } cases[] = {
      {"nameserver 2001:db8::53\n", false, true},
      {"# comment\nsearch lan\nnameserver fe80::1%wlan0\nnameserver 192.0.2.53\n", true, true},
      {"nameserver 192.0.2.53\noptions edns0\n", true, false},
      {"nameserver\nnameserver not-an-address\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    platform::NetworkFacts facts;
    facts.adapters = {adapter("lo", "lo", 1, true, false), adapter("wlan0", "wlan0 (wlan)", 3, true, true)};
    facts.adapters[0].if_type = platform::kSoftwareLoopback;
    facts.resolver_conf = c.conf;
    checks::apply_kernel_tables(facts);
    EXPECT_FALSE(facts.adapters[0].dns_ipv4 || facts.adapters[0].dns_ipv6) << c.conf;
    const auto records = checks::adapter_records(facts);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].dns_ipv4, c.v4) << c.conf;
    EXPECT_EQ(records[0].dns_ipv6, c.v6) << c.conf;
  }
}

TEST(Ipv6Check, Verdicts) {
  // Off on the internet adapter (IPv6 on elsewhere does not count).
  auto r = checks::ipv6_check({record("Wi-Fi", "", true, false), record("Ethernet", "", false, true, true)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.detail, "IPv6 выключен на подключении, через которое идёт интернет.");
  EXPECT_EQ(r.action, 255);

  // Wi-Fi with only a link-local address.
  r = checks::ipv6_check({record("Wi-Fi", "", true, true, false)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.action, 1);
  EXPECT_EQ(r.detail,
            "На подключении «Wi-Fi» включён IPv6. Сейчас адреса IPv6 в интернете нет, но он может появиться в "
            "другой сети — и часть соединений пойдёт мимо правил.");
  EXPECT_STREQ(r.advice,
               "Сетевые подключения › свойства подключения › снимите «IP версии 6 (TCP/IPv6)». Для обычной работы "
               "сайтов и программ это ничего не меняет.");

  // Two selected, one with a global address.
  r = checks::ipv6_check({record("Wi-Fi", "", true, true, false), record("Ethernet 2", "", true, true, true)});
  EXPECT_EQ(r.detail,
            "На подключении «Wi-Fi», «Ethernet 2» включён IPv6, и у него есть адрес в интернете. Quillmesh "
            "перехватывает соединения по IPv4 — программы, выбравшие IPv6, идут мимо правил.");
}

TEST(ProxyCheck, Verdicts) {
  const struct {
    platform::InternetSettings settings;
    std::uint8_t status;
    const char* detail;
  } cases[] = {
      {{1u, " 127.0.0.1:8080 ", std::nullopt}, 1,
       "Включён системный прокси 127.0.0.1:8080. Браузеры и многие программы отправляют трафик прямо на него, и "
       "правила Quillmesh к ним не применяются."},
      {{1u, std::nullopt, std::nullopt}, 1,
       "Включён системный прокси (адрес не указан). Браузеры и многие программы отправляют трафик прямо на него, и "
       "правила Quillmesh к ним не применяются."},
      {{1u, "  ", "http://wpad/wpad.dat"}, 1,
       "Включён системный прокси (адрес не указан). Браузеры и многие программы отправляют трафик прямо на него, и "
       "правила Quillmesh к ним не применяются."},
      {{0u, "127.0.0.1:8080", "http://wpad/wpad.dat"}, 1,
       "Задан сценарий настройки прокси (http://wpad/wpad.dat). Браузеры и многие программы могут отправлять "
       "трафик мимо правил Quillmesh."},
      {{std::nullopt, std::nullopt, "\thttp://pac.example/p.pac\n"}, 1,
       "Задан сценарий настройки прокси (http://pac.example/p.pac). Браузеры и многие программы могут отправлять "
       "трафик мимо правил Quillmesh."},
      {{2u, "127.0.0.1:8080", ""}, 0, "Системный прокси Windows выключен."},
      {{0u, "127.0.0.1:8080", std::nullopt}, 0, "Системный прокси Windows выключен."},
  };
  for (const auto& c : cases) {
    const CheckResult r = checks::proxy_check(c.settings);
    EXPECT_STREQ(r.title, "Системный прокси");
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.action, c.status == 1 ? 2 : 255) << c.detail;
  }
}

TEST(ProxyCheck, CredentialsNeverReachTheDetail) {
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"socks5://ivan:secret@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"ivan:p@ss@127.0.0.1:1080", "127.0.0.1:1080"},
      {"http=127.0.0.1:3128;https=127.0.0.1:3129", "http=127.0.0.1:3128;https=127.0.0.1:3129"},
      {"http://proxy.example/path@x", "http://proxy.example/path@x"},
      {"http://user:pw@pac.example/proxy.pac", "http://pac.example/proxy.pac"},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::without_credentials(c.address), c.shown) << c.address;
  auto r = checks::proxy_check({1u, "socks5://ivan:secret@127.0.0.1:1080", std::nullopt});
  EXPECT_EQ(r.detail.find("secret"), std::string::npos) << r.detail;
  r = checks::proxy_check({0u, std::nullopt, "http://user:pw@pac.example/proxy.pac"});
  EXPECT_EQ(r.detail.find("pw@"), std::string::npos) << r.detail;
}

TEST(InterceptorCheck, VirtualAdapters) {
  const struct {
    const char* description;
    bool internet;
    bool reported;
  } cases[] = {
      {"WireGuard Tunnel", true, true},
      {"Wintun Userspace Tunnel", true, true},
      {"TAP-Windows Adapter V9", true, true},
      {"sing-box TUN", true, true},
      {"Cloudflare WARP Interface Tunnel", true, true},
      {"Generic TUN device", true, true},
      {"my-tun adapter", true, true},
      {"tun0", true, false},             // letters and digits run together: not the word "tun"
      {"Some Tunnel Adapter", true, false},
      {"Intel Wi-Fi 6 AX201", true, false},
      {"WireGuard Tunnel", false, false},  // an inactive VPN adapter
  };
  for (const auto& c : cases) {
    const auto found = checks::virtual_adapter_finding(record("VPN", c.description, c.internet));
    EXPECT_EQ(found.has_value(), c.reported) << c.description;
    if (found) {
      EXPECT_EQ(*found, std::string("виртуальный адаптер «VPN» (") + c.description + ")");
    }
  }
}

TEST(InterceptorCheck, Findings) {
  auto r = checks::interceptor_check({record("Wi-Fi", "Intel", true), record("VPN", "WireGuard Tunnel", false)}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.detail, "Других программ, перенаправляющих весь трафик, не видно.");

  r = checks::interceptor_check({record("wg", "WireGuard Tunnel", true)}, {"proxifier.exe"});
  EXPECT_STREQ(r.title, "Другие перехватчики трафика");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.action, 1);
  EXPECT_EQ(r.detail,
            "Найдено: виртуальный адаптер «wg» (WireGuard Tunnel); запущен proxifier.exe. Две программы перехвата "
            "спорят за одни и те же соединения.");

  // tasklist's CSV answer, and its answer when nothing matched.
  EXPECT_TRUE(checks::listing_shows("\"Proxifier.exe\",\"4242\",\"Console\",\"1\",\"31 204 K\"\r\n", "proxifier.exe"));
  EXPECT_FALSE(checks::listing_shows("INFO: No tasks are running which match the specified criteria.\r\n",
                                     "proxifier.exe"));
}

TEST(Lookup, ResolvConfQueryAndReply) {
  EXPECT_EQ(checks::nameserver_of("# comment\nsearch lan\nnameserver fe80::1\nnameserver 192.168.1.1\n"),
            checks::nameserver_of("nameserver 192.168.1.1"));
  const auto ns = checks::nameserver_of("nameserver 10.0.0.2");
  ASSERT_TRUE(ns);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&*ns)[0], 10);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&*ns)[3], 2);
  for (const char* bad : {"", "nameserver", "nameserver 1.2.3", "nameserver 1.2.3.4.5", "nameserver 256.1.1.1",
                          "nameserver 1.2.3.x", "nameserver1.2.3.4"})
    EXPECT_FALSE(checks::nameserver_of(bad)) << bad;

  const std::string q = checks::lookup_request(0xBEEF, "www.example.com");
  EXPECT_EQ(q, std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                           "\x03www\x07" "example\x03" "com\x00\x00\x01\x00\x01",
                           33));

  std::string reply = q;
  reply[2] = '\x81';
  reply[3] = '\x80';
  EXPECT_EQ(checks::lookup_outcome(reply, 0xBEEF), LookupOutcome::Answered);
  reply[3] = '\x83';
  EXPECT_EQ(checks::lookup_outcome(reply, 0xBEEF), LookupOutcome::NoSuchName);
  reply[3] = '\x82';
  EXPECT_EQ(checks::lookup_outcome(reply, 0xBEEF), LookupOutcome::Failed);
  reply[3] = '\x80';
  EXPECT_EQ(checks::lookup_outcome(reply, 0xBEEE), LookupOutcome::Failed) << "another id";
  EXPECT_EQ(checks::lookup_outcome(q, 0xBEEF), LookupOutcome::Failed) << "a query, not a reply";
  EXPECT_EQ(checks::lookup_outcome(reply.substr(0, 11), 0xBEEF), LookupOutcome::Failed);
}

TEST(Probe, ArmObserve) {
  DnsProbe probe;
  probe.observe("www.example.com");
  EXPECT_FALSE(probe.seen());
  probe.arm("WWW.Example.com");
  EXPECT_TRUE(probe.armed());
  probe.observe("www.example.org");
  EXPECT_FALSE(probe.seen());
  probe.observe("www.EXAMPLE.com");
  EXPECT_TRUE(probe.seen());
  probe.arm("other.test");
  EXPECT_FALSE(probe.seen()) << "arming clears seen";
  probe.disarm();
  EXPECT_FALSE(probe.armed());
}

// The firewall card: nothing to check without a Windows firewall, a reason
// when it could not be read, the blockers named with the way to the rules.
TEST(Checks, FirewallCard) {
  const char* const exe = "C:\\Program Files\\Quillmesh\\quillmesh.exe";
  platform::FirewallFacts facts;
  facts.current_profiles = platform::kProfilePublic;
  facts.profiles = {{platform::kProfilePublic, true, false, false}};
  const std::vector<platform::FirewallRule> ours = firewall::relay_rules(path_from_utf8(exe), 34567);
  platform::FirewallRule block = ours[0];
  block.name = "quillmesh.exe";
  block.allow = false;
  block.local_ports = "*";
  block.profiles = platform::kProfilePublic;

  CheckResult r = checks::firewall_check(std::nullopt, exe, 34567);
  EXPECT_STREQ(r.title, "Брандмауэр Windows");
  EXPECT_EQ(r.status, checks::kNotChecked);
  EXPECT_EQ(r.action, checks::kNoAction);

  r = checks::firewall_check(Result<platform::FirewallFacts>(fail("Доступ запрещён")), exe, 34567);
  EXPECT_EQ(r.status, checks::kNotChecked);
  EXPECT_EQ(r.detail, "Проверить не удалось: Доступ запрещён.");

  facts.rules = ours;
  r = checks::firewall_check(Result<platform::FirewallFacts>(facts), exe, 34567);
  EXPECT_EQ(r.status, checks::kOk);
  EXPECT_EQ(r.detail, "Брандмауэр Windows пропускает перехваченные соединения к Quillmesh.");

  facts.rules = ours;
  facts.rules.push_back(block);
  r = checks::firewall_check(Result<platform::FirewallFacts>(facts), exe, 34567);
  EXPECT_STREQ(r.title, "Брандмауэр Windows");
  EXPECT_EQ(r.status, checks::kNeedsFixing);
  EXPECT_EQ(r.detail,
            "Брандмауэр Windows не пропустит перехваченные соединения к Quillmesh: правило «quillmesh.exe» "
            "запрещает входящие соединения Quillmesh (сети: общедоступная).");
  EXPECT_EQ(r.action, checks::kFirewallSettings);
  EXPECT_NE(std::string(r.advice).find("Правила для входящих подключений"), std::string::npos);
  // The port it looks at is the relay's: an allow rule for another port does not count.
  facts.rules = ours;
  r = checks::firewall_check(Result<platform::FirewallFacts>(facts), exe, 40000);
  EXPECT_EQ(r.status, checks::kNeedsFixing);
}

// A whole run over a stand-in system: what it was asked, in which order.
TEST(RunChecks, FiveResultsInOrderWithTheProbeArmedAroundTheLookup) {
  DnsProbe probe;
  std::vector<std::string> calls;
  checks::System system;
  system.lookup = [&](const std::string& name) {
    calls.push_back("lookup " + name);
    EXPECT_TRUE(probe.armed());
    probe.observe(name);  // the capture thread saw it
    return LookupOutcome::Answered;
  };
  system.sleep = [&](std::chrono::milliseconds wait) {
    calls.push_back("sleep " + std::to_string(wait.count()));
    EXPECT_TRUE(probe.armed());
  };
  system.network = [&] {
    calls.push_back("network");
    platform::NetworkFacts facts;
    facts.adapters = {adapter("Wi-Fi", "Intel", 5, true, true, true, {kLinkLocal})};
    facts.best_index = 5;
    return facts;
  };
  system.internet_settings = [&] {
    calls.push_back("settings");
    return platform::InternetSettings{0u, std::nullopt, std::nullopt};
  };
  system.listing = [&](const std::string& program) -> std::optional<std::string> {
    calls.push_back("listing " + program);
    return "\"Proxifier.exe\",\"77\",\"Console\",\"1\",\"9 000 K\"";
  };
  system.program = "C:\\Q\\quillmesh.exe";
  system.relay_port = 34567;
  system.firewall = [&]() -> std::optional<Result<platform::FirewallFacts>> {
    calls.push_back("firewall");
    platform::FirewallFacts facts;
    facts.current_profiles = platform::kProfilePrivate;
    facts.profiles = {{platform::kProfilePrivate, true, true, false}};
    return Result<platform::FirewallFacts>(facts);
  };
  auto results = checks::run_checks(probe, system);
  EXPECT_FALSE(probe.armed());
  ASSERT_EQ(results.size(), 5u);
  EXPECT_STREQ(results[0].title, "Шифрование DNS");
  EXPECT_EQ(results[0].status, 0);
  EXPECT_STREQ(results[1].title, "IPv6 на подключении");
  EXPECT_EQ(results[1].status, 1);
  EXPECT_STREQ(results[2].title, "Системный прокси");
  EXPECT_EQ(results[2].status, 0);
  EXPECT_STREQ(results[3].title, "Другие перехватчики трафика");
  EXPECT_EQ(results[3].detail,
            "Найдено: запущен proxifier.exe. Две программы перехвата спорят за одни и те же соединения.");
  EXPECT_STREQ(results[4].title, "Брандмауэр Windows");
  EXPECT_EQ(results[4].detail,
            "Брандмауэр Windows не пропустит перехваченные соединения к Quillmesh: для сети «частная» включён запрет "
            "всех входящих подключений.");
  EXPECT_EQ(calls, (std::vector<std::string>{"lookup www.example.com", "sleep 300", "network", "settings",
                                             "listing proxifier.exe", "firewall"}));

  // Without interception: no lookup, status 2; a listing that failed finds nothing.
  calls.clear();
  probe.no_engine = true;
  system.listing = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  system.firewall = nullptr;  // no Windows firewall: the card says so
  results = checks::run_checks(probe, system);
  EXPECT_EQ(results[0].status, 2);
  EXPECT_EQ(results[3].status, 0);
  EXPECT_EQ(results[4].status, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"network", "settings"}));

  // An internet adapter that asks IPv6 servers only: the unseen lookup is
  // not put down to encryption.
  probe.no_engine = false;
  system.lookup = [](const std::string&) { return LookupOutcome::Answered; };
  system.network = [] {
    platform::NetworkFacts facts;
    facts.adapters = {adapter("Wi-Fi", "Intel", 5, true, true, true, {kGlobal})};
    facts.adapters[0].dns_ipv6 = true;
    facts.best_index = 5;
    return facts;
  };
  results = checks::run_checks(probe, system);
  EXPECT_EQ(results[0].status, 1);
  EXPECT_EQ(results[0].action, 1);
  EXPECT_EQ(results[0].detail.rfind("Windows спрашивает адреса сайтов у DNS-сервера по IPv6", 0), 0u)
      << results[0].detail;
}

}  // namespace
