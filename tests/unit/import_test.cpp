/*
 * Tests the Proxifier profile importer. import_file reads a .ppx file, and parse_profile turns
 * profile text into an ImportResult holding the proxy, rules, notes and default action. merge_into
 * folds that result into a Config, and report_text renders the outcome for the user. The tests pin
 * exact note texts and rule names, and every imported rule name carries the " [из Proxifier]"
 * suffix. One test passes a parsed wildcard rule through compile_rules and evaluate to check the
 * network it really covers. The default-profile test changes XDG_CONFIG_HOME and restores it
 * before it returns.
 */
#include "import.h"
#include "rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// QM_SOURCE_DIR comes from the build, so the fixture is found in the source tree whatever the
// working directory is.
const fs::path kFixture = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "proxifier_profile.ppx";

// Fills only the four fields the tests compare. enabled defaults to true, so only the
// disabled-rule expectation passes false.
Rule rule(std::string name, Action action, Match match, bool enabled = true) {
  Rule r;
  r.name = std::move(name);
  r.enabled = enabled;
  r.action = action;
  r.match = std::move(match);
  return r;
}

// Checks proxy, notes and each rule on its own before the whole result, so a failure names the
// part that differs and, for rules, its index. The size ASSERT keeps the loop from indexing past
// the imported rules.
TEST(ProxifierProfile, FixtureCarriesOverEverythingItCanAndNotesTheRest) {
  const auto imported = import::import_file(kFixture);
  ASSERT_TRUE(imported) << imported.error();

  import::ImportResult want;
  ProxyCfg proxy;
  // The fixture's HTTPS proxy arrives as socks5, as the first note says, with the default probe
  // target and auto_detect switched on.
  proxy.type = "socks5";
  proxy.host = "10.20.30.40";
  proxy.port = 3128;
  proxy.probe_target = kDefaultProbeTarget;
  proxy.auto_detect = true;
  proxy.username = "ivan";
  proxy.password = "s3cr&t";
  want.proxy = proxy;
  want.rules = {
      rule("Localhost [из Proxifier]", Action::direct, Match{{}, {}, {"127.0.0.0/8", "127.0.0.0/8"}, {}}),
      rule("Работа & почта [из Proxifier]", Action::proxy,
           Match{{"outlook.exe", R"("C:\Program Files\Corp\agent.exe")"},
                 {"*.corp.example", "mail.example.com"},
                 {"10.0.0.0/8", "192.168.1.10"},
                 {443, 993}}),
      rule("Games through the chain [из Proxifier]", Action::proxy, Match{{"game.exe"}, {}, {}, {}}, false),
      rule("Telemetry [из Proxifier]", Action::block, Match{{}, {"telemetry.vendor.example"}, {}, {}}),
      rule("Без названия [из Proxifier]", Action::direct, Match{{}, {"example.net"}, {}, {}}),
  };
  // Notes follow the fixture's order, each prefixed by the rule name in «». Unsupported pieces
  // such as IPv6, address ranges, port ranges and %ComputerName% are dropped while the rule itself
  // survives. A rule left with no conditions, or with an action that can't be read, is dropped
  // whole.
  want.notes = {
      "прокси типа HTTPS перенесён как SOCKS5 — проверьте настройки",
      "правило «Localhost»: подстановка %ComputerName% пропущена, локальные адреса и так идут напрямую",
      "правило «Работа & почта»: адрес IPv6 2001:db8::1 пропущен, IPv6 пока не перехватывается",
      "правило «Работа & почта»: диапазон адресов 10.1.1.1-10.1.1.20 не поддерживается, задайте его подсетью",
      "правило «Работа & почта»: диапазон портов «8000-8100» не поддерживается",
      "правило «Only port ranges»: диапазон портов «6000-6100» не поддерживается",
      "правило «Only port ranges»: не осталось условий, пропущено",
      "правило «Odd action»: не понял действие, пропущено",
  };
  // The fixture's catch-all rule becomes the default action instead of a rule.
  want.default_action = Action::proxy;

  EXPECT_EQ(imported->proxy, want.proxy);
  EXPECT_EQ(imported->notes, want.notes);
  ASSERT_EQ(imported->rules.size(), want.rules.size());
  for (std::size_t i = 0; i < want.rules.size(); ++i) EXPECT_EQ(imported->rules[i], want.rules[i]) << i;
  // The whole-struct comparison also covers default_action, which none of the checks above does.
  EXPECT_EQ(*imported, want);
}

struct ProfileCase {
  const char* what;
  // The raw profile text given to parse_profile, which needs no surrounding ProxifierProfile
  // element.
  std::string profile;
  // Compared with the result's proxy (host:port or "-"), rule names, and notes.
  std::string proxy;
  std::vector<std::string> rules;
  std::vector<std::string> notes;
};

// Prints "-" for no proxy, so absence and presence fit one string column. The host is printed as
// stored, which is how the trimming row checks " h " becoming "h".
std::string proxy_of(const import::ImportResult& r) {
  return r.proxy ? r.proxy->host + ":" + std::to_string(r.proxy->port) : "-";
}

// parse_profile returns an ImportResult, not an error, even for garbage. A proxy lacking Address
// or Port, or with a port above 65535, is dropped without a note. Entities are undone once with
// &amp; last, so "&amp;lt;" ends as "&lt;". A Name tag with attributes is ignored, so the untitled
// fallback name is used. Rule "a" in the last row has only an empty Targets tag, so it has no
// condition and sets the default action instead of becoming a rule. Rule "b"'s ";;" empties into
// nothing and is noted.
TEST(ProxifierProfile, SmallProfiles) {
  const ProfileCase cases[] = {
      {"nothing usable", "<ProxifierProfile></ProxifierProfile>", "-", {}, {}},
      {"not a profile at all", "\x01\xFF garbage <Rule", "-", {}, {}},
      {"a proxy without Port gives no proxy and no note",
       R"(<Proxy id="1" type="HTTP"><Address>10.0.0.1</Address></Proxy>)", "-", {}, {}},
      {"a proxy without Address", R"(<Proxy id="1"><Port>1080</Port></Proxy>)", "-", {}, {}},
      {"a port beyond 16 bits", R"(<Proxy><Address>h</Address><Port>65536</Port></Proxy>)", "-", {}, {}},
      {"a port with a plus and blanks", "<Proxy><Address> h </Address><Port>\n +1080 </Port></Proxy>", "h:1080", {}, {}},
      {"no type means SOCKS5, compared without case",
       R"(<Proxy id="1" type="socks5"><Address>h</Address><Port>1</Port></Proxy>)", "h:1", {}, {}},
      {"a tag with attributes is not read",
       R"(<Rule><Name lang="ru">x</Name><Ports>80</Ports><Action type="Block"/></Rule>)", "-",
       {"Без названия [из Proxifier]"}, {}},
      {"escapes undone once, &amp; last",
       R"(<Rule><Name>a &amp;lt; b &lt;c&gt; &quot;d&quot; &apos;e&apos;</Name><Ports>80</Ports><Action type="Direct"/></Rule>)",
       "-", {R"(a &lt; b <c> "d" 'e' [из Proxifier])"}, {}},
      {"an action is case-sensitive, and no action is not understood",
       R"(<Rule><Name>a</Name><Ports>1</Ports><Action type="block"/></Rule><Rule><Name>b</Name><Ports>1</Ports></Rule>)",
       "-", {}, {"правило «a»: не понял действие, пропущено", "правило «b»: не понял действие, пропущено"}},
      {"an empty list tag is no condition; separators alone leave none",
       R"(<Rule><Name>a</Name><Targets> </Targets><Action type="Direct"/></Rule>)"
       R"(<Rule><Name>b</Name><Targets>;;</Targets><Action type="Direct"/></Rule>)",
       "-", {}, {"правило «b»: не осталось условий, пропущено"}},
  };
  // Each row is checked on three views of the result, and c.what labels whichever one fails.
  for (const auto& c : cases) {
    const import::ImportResult r = import::parse_profile(c.profile);
    std::vector<std::string> names;
    for (const Rule& rule : r.rules) names.push_back(rule.name);
    EXPECT_EQ(proxy_of(r), c.proxy) << c.what;
    EXPECT_EQ(names, c.rules) << c.what;
    EXPECT_EQ(r.notes, c.notes) << c.what;
  }
}

TEST(ProxifierProfile, TargetsSortedIntoAddressesAndNames) {
  const auto r = import::parse_profile(
      R"(<Rule><Name>t</Name><Targets>LocalHost;10.1.2.3/24;10.1.2.300;a1.2.3.4;%a%b;%</Targets>)"
      R"(<Action type="Direct"/></Rule>)");
  ASSERT_EQ(r.rules.size(), 1u);
  EXPECT_THAT(r.rules[0].match.ip, ElementsAre("127.0.0.0/8", "10.1.2.3/24"));
  EXPECT_THAT(r.rules[0].match.host, ElementsAre("10.1.2.300", "a1.2.3.4", "%a%b"));
  EXPECT_THAT(r.notes, ElementsAre("правило «t»: подстановка % пропущена, локальные адреса и так идут напрямую"));
}

// Proxifier's wildcard targets: whole octets become the network they cover;
// what neither an address nor a name pattern here can say is noted, never
// kept as a name that matches nothing.
TEST(ProxifierProfile, WildcardTargets) {
  // Each fixed octet contributes 8 prefix bits, so "192.168.*.*" gives /16 and "*.*.*.*" gives /0.
  // A short form like "172.16.*" counts the missing octets as wildcards. A "*" inside or after a
  // fixed octet, a "?", an octet over 255 or a fifth part is refused. Names are lowercased, and
  // only a leading "*." suffix or a "*text*" form is kept.
  const struct {
    const char* target;
    std::vector<std::string> ip;
    std::vector<std::string> host;
    const char* note;  // after "правило «w»: "
  } cases[] = {
      {"10.*.*.*", {"10.0.0.0/8"}, {}, nullptr},
      {"192.168.*.*", {"192.168.0.0/16"}, {}, nullptr},
      {"192.168.1.*", {"192.168.1.0/24"}, {}, nullptr},
      {"172.16.*", {"172.16.0.0/16"}, {}, nullptr},
      {"10.*", {"10.0.0.0/8"}, {}, nullptr},
      {"*.*.*.*", {"0.0.0.0/0"}, {}, nullptr},
      {"10.*.1.*", {}, {}, "шаблон адреса 10.*.1.* не поддерживается, задайте его подсетью"},
      {"192.168.1*.*", {}, {}, "шаблон адреса 192.168.1*.* не поддерживается, задайте его подсетью"},
      {"192.168.?.1", {}, {}, "шаблон адреса 192.168.?.1 не поддерживается, задайте его подсетью"},
      {"300.*.*.*", {}, {}, "шаблон адреса 300.*.*.* не поддерживается, задайте его подсетью"},
      {"10.*.*.*.*", {}, {}, "шаблон адреса 10.*.*.*.* не поддерживается, задайте его подсетью"},
      {"*.Corp.example", {}, {"*.corp.example"}, nullptr},
      {"*tracker*", {}, {"*tracker*"}, nullptr},
      {"*example.com", {}, {}, "шаблон имени *example.com не поддерживается, пропущен"},
      {"www.*.example", {}, {}, "шаблон имени www.*.example не поддерживается, пропущен"},
      {"*.example.*", {}, {}, "шаблон имени *.example.* не поддерживается, пропущен"},
      {"host?.example", {}, {}, "шаблон имени host?.example не поддерживается, пропущен"},
      {"*", {}, {}, "шаблон имени * не поддерживается, пропущен"},
  };
  // Every target is paired with Ports 443, so the rule keeps a condition even when its target is
  // dropped, and exactly one rule is always expected.
  for (const auto& c : cases) {
    const auto r = import::parse_profile(std::string("<Rule><Name>w</Name><Targets>") + c.target +
                                         "</Targets><Ports>443</Ports><Action type=\"Proxy\"/></Rule>");
    ASSERT_EQ(r.rules.size(), 1u) << c.target;
    EXPECT_EQ(r.rules[0].match.ip, c.ip) << c.target;
    EXPECT_EQ(r.rules[0].match.host, c.host) << c.target;
    if (c.note)
      EXPECT_THAT(r.notes, ElementsAre(std::string("правило «w»: ") + c.note)) << c.target;
    else
      EXPECT_THAT(r.notes, IsEmpty()) << c.target;
  }

  // The network the rule ends up with is the one the wildcard covered.
  const auto r = import::parse_profile(
      R"(<Rule><Name>lan</Name><Targets>192.168.*.*</Targets><Action type="Direct"/></Rule>)");
  ASSERT_EQ(r.rules.size(), 1u);
  const RuleSet set = compile_rules(r.rules, Action::proxy);
  const auto answer = [&](std::uint32_t addr) { return evaluate(set, RuleQuery{"", "", std::nullopt, 443, addr}); };
  EXPECT_EQ(answer(0xC0A80A0Bu), RuleAnswer(Matched{Action::direct, 0}));  // 192.168.10.11
  EXPECT_EQ(answer(0xC0A90A0Bu), RuleAnswer(NoMatch{}));                   // 192.169.10.11
}

// Both rules lack conditions, so neither is kept as a rule. Each in turn sets the default action,
// leaving the later one, Direct.
TEST(ProxifierProfile, LastDefaultRuleWins) {
  const auto r = import::parse_profile(
      R"(<Rule><Name>first</Name><Action type="Block"/></Rule>)"
      R"(<Rule><Name>second</Name><Action type="Direct"/></Rule>)");
  EXPECT_THAT(r.rules, IsEmpty());
  EXPECT_EQ(r.default_action, Action::direct);
}

// The error for a missing file begins with a fixed prefix and the path. The GT check requires some
// reason text after the colon.
TEST(ProxifierProfile, UnreadableFileIsTheOneMessage) {
  const fs::path missing = fs::path(QM_BINARY_DIR) / "no-such-profile.ppx";
  const auto r = import::import_file(missing);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("не читается профиль " + missing.string() + ": "));
  EXPECT_GT(r.error().size(), ("не читается профиль " + missing.string() + ": ").size());
}

// The entry's merge: names already present (also from this import) are kept
// out, the proxy and the default action are replaced.
TEST(ImportMerge, AppendsNewNamesReplacesProxyAndDefault) {
  // The existing config already holds a rule named like the first imported one, plus a proxy and a
  // default action to be replaced.
  Config config;
  config.rules = {rule("Keep [из Proxifier]", Action::direct, Match{{}, {"a"}, {}, {}})};
  config.proxy.host = "127.0.0.1";
  config.proxy.port = 1080;
  config.proxy.probe_target = "probe.example:443";
  config.default_action = Action::direct;

  import::ImportResult imported;
  // Two imported rules share the new name. Only the first, with host "c", is appended, because
  // names added earlier in the same merge also count as present. The existing "Keep" rule retains
  // its own match "a".
  imported.rules = {rule("Keep [из Proxifier]", Action::block, Match{{}, {"b"}, {}, {}}),
                    rule("New [из Proxifier]", Action::proxy, Match{{}, {"c"}, {}, {}}),
                    rule("New [из Proxifier]", Action::block, Match{{}, {"d"}, {}, {}})};
  ProxyCfg proxy;
  proxy.host = "10.0.0.5";
  proxy.port = 1081;
  proxy.probe_target = kDefaultProbeTarget;
  proxy.username = "u";
  proxy.password = "p";
  imported.proxy = proxy;
  imported.default_action = Action::block;

  const auto outcome = import::merge_into(config, imported);
  EXPECT_EQ(outcome.appended, 1u);
  ASSERT_EQ(config.rules.size(), 2u);
  EXPECT_EQ(config.rules[0].match.host, std::vector<std::string>{"a"});
  EXPECT_EQ(config.rules[1].match.host, std::vector<std::string>{"c"});
  // The proxy change reads new host:port, then the old one in parentheses, ending with a newline.
  EXPECT_EQ(outcome.proxy_change, "Прокси из профиля: 10.0.0.5:1081 (было 127.0.0.1:1080)\n");
  EXPECT_EQ(config.proxy, proxy);
  EXPECT_EQ(config.default_action, Action::block);

  // The same again: nothing appended, the same proxy prints no change.
  const auto again = import::merge_into(config, imported);
  EXPECT_EQ(again.appended, 0u);
  EXPECT_EQ(again.proxy_change, std::nullopt);
  EXPECT_EQ(config.rules.size(), 2u);
}

TEST(ImportMerge, NothingImportedChangesNothing) {
  Config config = default_config();
  const Config before = config;
  // An empty ImportResult has no proxy and no rules, and the config must come back equal in every
  // field.
  const auto outcome = import::merge_into(config, import::ImportResult{});
  EXPECT_EQ(outcome.appended, 0u);
  EXPECT_EQ(outcome.proxy_change, std::nullopt);
  EXPECT_EQ(config, before);
}

TEST(ImportReport, CountsNotesAndWhereSaved) {
  // Arguments are the merge outcome, the total rule count, the notes and the save path. The notes
  // section with its bullets appears only when notes exist, and no proxy change adds no line.
  EXPECT_EQ(import::report_text(import::MergeOutcome{2, std::nullopt}, 7, {"a", "b"}, "/x/config.json"),
            "Перенесено правил: 2\nВсего правил теперь: 7\n"
            "\nЧто перенести не удалось:\n  • a\n  • b\n"
            "\nКонфигурация сохранена: /x/config.json\n");
  EXPECT_EQ(import::report_text(import::MergeOutcome{}, 5, {}, "config.json"),
            "Перенесено правил: 0\nВсего правил теперь: 5\n\nКонфигурация сохранена: config.json\n");
}

#ifndef _WIN32
// The default profile lives in the user's settings folder and counts only
// when the file is there.
TEST(DefaultProfile, FoundUnderTheSettingsFolderOnlyWhenItExists) {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the mutable buffer of tmpl. The
  // non-ASCII subfolder exercises non-ASCII paths.
  std::string tmpl = (fs::temp_directory_path() / "qm-import-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = fs::path(tmpl) / "настройки";
  fs::create_directories(dir);
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, since the pointer from getenv may not survive a change to the
  // environment.
  const std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  // The settings folder exists but holds no profile yet, so no path is expected.
  EXPECT_EQ(import::default_profile_path(), std::nullopt);
  const fs::path profile = dir / "Proxifier4" / "Profiles" / "Default.ppx";
  fs::create_directories(profile.parent_path());
  // The temporary stream is closed at the end of the statement, so the file exists on disk before
  // the next lookup.
  std::ofstream(profile) << "<ProxifierProfile/>";
  EXPECT_EQ(import::default_profile_path(), profile);

  setenv("XDG_CONFIG_HOME", "", 1);  // empty: HOME/.config instead
  const char* home = std::getenv("HOME");
  // Checked only when the real home folder has no profile, so the outcome does not depend on the
  // machine running the test.
  if (home != nullptr && !fs::exists(fs::path(home) / ".config" / "Proxifier4" / "Profiles" / "Default.ppx")) {
    EXPECT_EQ(import::default_profile_path(), std::nullopt);
  }

  // Puts the variable back, or removes it if it was unset, so later tests see the original
  // environment.
  if (old_xdg)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(tmpl);
}
#endif

}  // namespace
