/*
 * Unit tests for the configuration module: the default record, the enum names, where the file
 * lives, parse_config_text with its Russian error messages, and loading and saving through a real
 * file. Accepted texts are checked by turning default_config() into the expected record. Refused
 * texts are checked by the message prefix, the fault wording and the reported line and column. The
 * ConfigFile fixture gives each file test a fresh temporary directory and reads back raw bytes and
 * permission bits. The file tests require that load creates a missing file with the defaults, that
 * unreadable or broken files stay as they were, and that save replaces the whole file in one step,
 * owner-only.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "paths.h"

// Records below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, hence the writable tmpl buffer; if it fails, the test
  // stops before dir_ is used.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  fs::path path() const { return dir_ / "config.json"; }
  // The path in the form load_config and save_config show in their messages.
  std::string shown_path() const { return utf8_of(path()); }

  // Binary and truncating, so the file holds exactly these bytes.
  void write(const std::string& bytes) const {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Only the permission bits, so file-type bits cannot spoil comparisons with 0600.
  unsigned mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path().c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  fs::path dir_;
};

// "строка L, столбец C: " of the last occurrence of `marker` (ASCII text).
std::string place_of_last(const std::string& text, const std::string& marker) {
  const auto at = text.rfind(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  const auto line_start = text.rfind('\n', at);
  const std::size_t line = 1 + std::count(text.begin(), text.begin() + at, '\n');
  const std::size_t column = line_start == std::string::npos ? at + 1 : at - line_start;
  return "строка " + std::to_string(line) + ", столбец " + std::to_string(column) + ": ";
}

// A record that differs from the defaults almost everywhere. It sets every optional text, uses
// non-ASCII and escape-needing characters, the port limits 0 and 65535 and an empty flow, and
// pairs a rule with every kind of condition with a disabled, unnamed one.
Config rich_config() {
  Config c = default_config();
  c.outbound = OutboundKind::vless;
  c.proxy = {.type = "socks5",
             .host = "::1",
             .port = 1080,
             .probe_target = "example.org:443",
             .auto_detect = false,
             .username = "пользователь",
             .password = "p\"a\\ss\n"};
  c.trojan = {.server = "t.example.net", .port = 8443, .password = "секрет", .sni = "cdn.example.net"};
  c.vless = {.server = "v.example.net",
             .port = 65535,
             .uuid = "7f1c2a34-0000-4000-8000-123456789abc",
             .flow = "",
             .sni = "www.example.com",
             .public_key = "pk",
             .short_id = "ab",
             .fingerprint = "firefox",
             .spider_x = "/путь"};
  c.default_action = Action::block;
  c.listen_port = 0;
  c.block_quic_for_proxied = false;
  c.suppress_ipv6_for_proxied = false;
  c.udp_through_tunnel = false;
  c.on_proxy_down = OnProxyDown::direct;
  c.autostart = false;
  c.start_minimized = false;
  c.manage_system_proxy = true;
  c.excluded_processes = {};
  c.route_browsers = false;
  c.browser_processes = {"a.exe", "C:\\Program Files\\b.exe"};
  c.rules.push_back(Rule{.name = "Все условия",
                         .match = {.process = {"x.exe"}, .host = {"/re$/"}, .ip = {"1.2.3.4"}, .port = {0, 65535}},
                         .action = Action::proxy,
                         .outbound = OutboundKind::trojan});
  c.rules.push_back(Rule{.name = "", .enabled = false, .action = Action::block});
  return c;
}

TEST(DefaultConfig, HasThePresetsAndLists) {
  const Config c = default_config();
  EXPECT_EQ(c.proxy.type, "socks5");
  EXPECT_EQ(c.proxy.host, "127.0.0.1");
  EXPECT_EQ(c.proxy.port, 0);
  EXPECT_EQ(c.proxy.probe_target, kDefaultProbeTarget);
  EXPECT_TRUE(std::string_view(kDefaultProbeTarget).ends_with(":443"));
  EXPECT_EQ(c.listen_port, 34567);
  EXPECT_EQ(c.excluded_processes.size(), 5u);
  EXPECT_EQ(c.browser_processes.size(), 8u);
  EXPECT_EQ(c.browser_processes.back(), "msedgewebview2.exe");

  // The five preset rules are told apart by their total count of conditions over all four lists,
  // their enabled flag and their action. None of them names an outbound, and every host pattern
  // starts with "||".
  ASSERT_EQ(c.rules.size(), 5u);
  const std::size_t conditions[] = {7, 13, 3, 1, 1};
  const bool enabled[] = {true, true, true, false, false};
  const Action actions[] = {Action::direct, Action::direct, Action::direct, Action::proxy, Action::proxy};
  for (std::size_t i = 0; i < 5; ++i) {
    const Rule& r = c.rules[i];
    const Match& m = r.match;
    EXPECT_EQ(m.process.size() + m.host.size() + m.ip.size() + m.port.size(), conditions[i]) << r.name;
    EXPECT_EQ(r.enabled, enabled[i]) << r.name;
    EXPECT_EQ(r.action, actions[i]) << r.name;
    EXPECT_FALSE(r.outbound) << r.name;
    for (const auto& h : m.host) EXPECT_TRUE(h.starts_with("||")) << h;
  }
  EXPECT_EQ(c.rules[0].name, "Локальные и приватные сети");
  EXPECT_EQ(c.rules[4].match.process, std::vector<std::string>{"program.exe"});
}

TEST(DefaultConfig, EnumNamesAreTheFileNames) {
  EXPECT_STREQ(to_string(OutboundKind::socks5), "socks5");
  EXPECT_STREQ(to_string(OutboundKind::trojan), "trojan");
  EXPECT_STREQ(to_string(OutboundKind::vless), "vless");
  EXPECT_STREQ(to_string(Action::proxy), "proxy");
  EXPECT_STREQ(to_string(Action::direct), "direct");
  EXPECT_STREQ(to_string(Action::block), "block");
  EXPECT_STREQ(to_string(OnProxyDown::block), "block");
  EXPECT_STREQ(to_string(OnProxyDown::direct), "direct");
}

TEST(DefaultConfig, LivesBesideTheExecutable) {
  const fs::path p = config_path();
  EXPECT_EQ(p.filename(), "config.json");
  // The file must sit in the folder of the running executable, found here through /proc/self/exe.
  EXPECT_EQ(p.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(ParseConfig, AcceptedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> expect;  // turns default_config() into the wanted record
  };
  const Case cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"white space around", " \r\n\t{}\n\n ", [](Config&) {}},
      {"byte order mark", "\xEF\xBB\xBF{}", [](Config&) {}},
      {"empty rules stay empty", R"({"rules": []})", [](Config& c) { c.rules.clear(); }},
      {"empty lists stay empty", R"({"excluded_processes": [], "browser_processes": []})",
       [](Config& c) {
         c.excluded_processes.clear();
         c.browser_processes.clear();
       }},
      {"rule without enabled is enabled",
       R"({"rules": [{"name": "r", "match": {}, "action": "block"}]})",
       [](Config& c) { c.rules = {Rule{.name = "r", .enabled = true, .action = Action::block}}; }},
      {"proxy without optional keys",
       R"({"proxy": {"type": "http", "host": "::1", "port": 1080}})",
       [](Config& c) { c.proxy = {.type = "http", .host = "::1", .port = 1080, .probe_target = kDefaultProbeTarget}; }},
      {"null means absent",
       R"({"proxy": {"type": "socks5", "host": "h", "port": 1, "username": null, "password": null},
           "trojan": {"sni": null},
           "rules": [{"name": "r", "match": {}, "action": "proxy", "outbound": null}]})",
       [](Config& c) {
         c.proxy = {.type = "socks5", .host = "h", .port = 1, .probe_target = kDefaultProbeTarget};
         c.trojan = {};
         c.rules = {Rule{.name = "r", .action = Action::proxy}};
       }},
      {"unknown keys at every level",
       R"({"future": {"x": [1, {"y": null}], "z": 1.5}, "outbound": "trojan",
           "proxy": {"type": "s", "host": "h", "port": 2, "extra": []},
           "trojan": {"zz": 1}, "vless": {"zz": true, "port": 8443},
           "rules": [{"name": "r", "match": {"process": ["a.exe"], "domain": ["x"]},
                      "action": "direct", "comment": "c"}]})",
       [](Config& c) {
         c.outbound = OutboundKind::trojan;
         c.proxy = {.type = "s", .host = "h", .port = 2, .probe_target = kDefaultProbeTarget};
         c.vless.port = 8443;
         c.rules = {Rule{.name = "r", .match = {.process = {"a.exe"}}, .action = Action::direct}};
       }},
      {"same key in different objects",
       R"({"rules": [{"name": "a", "match": {"port": [0, 65535]}, "action": "direct", "outbound": "vless"},
                     {"name": "b", "match": {"port": []}, "action": "block"}]})",
       [](Config& c) {
         c.rules = {Rule{.name = "a", .match = {.port = {0, 65535}}, .action = Action::direct,
                         .outbound = OutboundKind::vless},
                    Rule{.name = "b", .action = Action::block}};
       }},
      {"escapes and non-ASCII",
       R"({"excluded_processes": ["\u041f\u0440\u0438.exe", "C:\\x\\y.exe", "ё.exe", "\ud83d\ude00"]})",
       [](Config& c) { c.excluded_processes = {"При.exe", "C:\\x\\y.exe", "ё.exe", "\xF0\x9F\x98\x80"}; }},
      {"negative zero is zero", R"({"listen_port": -0})", [](Config& c) { c.listen_port = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config want = default_config();
    c.expect(want);
    // The file name only appears in messages, so any name works here.
    const auto got = parse_config_text(c.text, "config.json");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
  }
}

struct Refused {
  const char* name;
  std::string text;
  std::string at;    // the fault is reported at the last occurrence of this; empty: not checked
  std::string what;  // the message holds this
};

// Where each fault is reported: a missing required key at the opening brace of its object, a bad
// value at the value, a repeated key at its second occurrence, and a syntax fault at the offending
// token. Texts that end too early leave at empty, so only the wording is checked.
const Refused kRefused[] = {
    // required keys
    {"rule without action", "{\n  \"rules\": [\n    {\"name\": \"x\", \"match\": {}}\n  ]\n}", "{\"name\"",
     "rules[0]: нет обязательного ключа \"action\""},
    {"rule without name", R"({"rules": [{"match": {}, "action": "direct"}]})", "{\"match\"",
     "rules[0]: нет обязательного ключа \"name\""},
    {"rule without match", R"({"rules": [{"name": "x", "action": "direct"}]})", "{\"name\"",
     "нет обязательного ключа \"match\""},
    {"proxy without port", R"({"proxy": {"type": "socks5", "host": "127.0.0.1"}})", "{\"type\"",
     "proxy: нет обязательного ключа \"port\""},
    {"proxy without type", R"({"proxy": {"host": "127.0.0.1", "port": 1}})", "{\"host\"",
     "нет обязательного ключа \"type\""},
    {"proxy without host", R"({"proxy": {"type": "socks5", "port": 1}})", "{\"type\"",
     "нет обязательного ключа \"host\""},
    // enumerations
    {"capitalised action", R"({"rules": [{"name": "x", "match": {}, "action": "Proxy"}]})", "\"Proxy\"",
     "rules[0].action: недопустимое значение \"Proxy\"; допустимы: proxy, direct, block"},
    {"capitalised outbound", R"({"outbound": "SOCKS5"})", "\"SOCKS5\"", "outbound: недопустимое значение"},
    {"value of another enumeration", R"({"on_proxy_down": "proxy"})", "\"proxy\"", "допустимы: block, direct"},
    {"rule outbound not an outbound",
     R"({"rules": [{"name": "x", "match": {}, "action": "proxy", "outbound": "direct"}]})", "\"direct\"",
     "rules[0].outbound: недопустимое значение"},
    {"null for a required enumeration", R"({"outbound": null})", "null", "outbound: ожидается одно из"},
    {"number for an enumeration", R"({"default_action": 1})", "1", "ожидается одно из: proxy, direct, block"},
    // duplicate keys
    {"duplicate top-level key", "{\n  \"listen_port\": 1,\n  \"listen_port\": 2\n}", "\"listen_port\"",
     "ключ \"listen_port\" повторяется"},
    {"duplicate key in match",
     R"({"rules": [{"name": "x", "match": {"port": [1], "port": [2]}, "action": "direct"}]})", "\"port\"",
     "ключ \"port\" повторяется"},
    {"duplicate key in an unknown object", R"({"extra": {"a": {"b": 1, "b": 1}}})", "\"b\"",
     "ключ \"b\" повторяется"},
    {"duplicate key with different value type", "{\"rules\": [],\n\"rules\": {}}", "\"rules\"", "повторяется"},
    // numbers
    {"port above 16 bits", R"({"listen_port": 70000})", "70000", "listen_port: ожидается целое число от 0 до 65535"},
    {"negative port", R"({"listen_port": -1})", "-1", "listen_port: ожидается целое число"},
    {"fractional port", R"({"listen_port": 1.5})", "1.5", "listen_port: ожидается целое число"},
    {"exponent port", R"({"listen_port": 1e3})", "1e3", "listen_port: ожидается целое число"},
    {"port beyond 64 bits", R"({"listen_port": 18446744073709551616})", "18446744073709551616",
     "ожидается целое число"},
    {"port as text", R"({"trojan": {"port": "443"}})", "\"443\"", "trojan.port: ожидается целое число"},
    {"null port", R"({"vless": {"port": null}})", "null", "vless.port: ожидается целое число"},
    {"proxy port negative", R"({"proxy": {"type": "s", "host": "h", "port": -1}})", "-1", "proxy.port:"},
    {"match port above 16 bits",
     R"({"rules": [{"name": "x", "match": {"port": [80, 70000]}, "action": "direct"}]})", "70000",
     "rules[0].match.port[1]: ожидается целое число"},
    // other types
    {"rules not a list", R"({"rules": {}})", "{}", "rules: ожидается список"},
    {"rule not an object", R"({"rules": [{"name": "x", "match": {}, "action": "block"}, 1]})", "1",
     "rules[1]: ожидается объект"},
    {"list as text", R"({"excluded_processes": "chrome.exe"})", "\"chrome.exe\"",
     "excluded_processes: ожидается список"},
    {"number in a text list", R"({"browser_processes": ["a.exe", 1]})", "1", "browser_processes[1]: ожидается строка"},
    {"bool as text", R"({"rules": [{"name": "x", "enabled": "yes", "match": {}, "action": "block"}]})", "\"yes\"",
     "rules[0].enabled: ожидается true или false"},
    {"bool as number", R"({"autostart": 1})", "1", "autostart: ожидается true или false"},
    {"proxy as list", R"({"proxy": []})", "[]", "proxy: ожидается объект"},
    {"match as list", R"({"rules": [{"name": "x", "match": [], "action": "block"}]})", "[]",
     "rules[0].match: ожидается объект"},
    {"null for a required text", R"({"proxy": {"type": "s", "host": null, "port": 1}})", "null",
     "proxy.host: ожидается строка"},
    {"number for an optional text", R"({"trojan": {"sni": 5}})", "5", "trojan.sni: ожидается строка или null"},
    {"top level list", " []", "[", "строка 1, столбец 2: ожидается объект JSON"},
    {"top level text", "\"x\"", "\"x\"", "ожидается объект"},
    {"top level null", "null", "null", "ожидается объект"},
    // syntax
    {"empty file", "", "", "файл обрывается"},
    {"only white space", "  \n ", "", "файл обрывается"},
    {"unclosed object", "{\n\"listen_port\": 1", "", "строка 2, столбец 17: файл обрывается"},
    {"trailing comma", "{\"a\": 1,\n}", "}", "неожиданный элемент: символ «}»; ожидается ключ в кавычках"},
    {"two objects", "{} {}", "{", "неожиданный элемент: символ «{»; ожидается конец файла"},
    {"missing colon", "{\"a\" 1}", "1", "неожиданный элемент: число; ожидается символ «:»"},
    {"bad literal", "{\"a\": tru}", "}", "недопустимый текст"},
    {"unterminated string", "{\"a\": \"x", "", "строка не закрыта кавычкой"},
    {"raw line break in a string", "{\"a\": \"x\ny\"}", "", "управляющий символ в строке не экранирован"},
    {"bad escape", R"({"a": "\q"})", "", "недопустимый символ после \\"},
    {"bad number", "{\"a\": -}", "}", "неверная запись числа"},
    {"comment", "{} // note", "// note", "недопустимый текст"},
    {"single quotes", "{'a': 1}", "'a'", "недопустимый текст"},
};

TEST(ParseConfig, RefusedTextsNameTheFaultAndItsPlace) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    // The name is used as given and must appear verbatim in the message.
    const auto got = parse_config_text(c.text, "C:/q/config.json");
    ASSERT_FALSE(got);
    const std::string& e = got.error();
    EXPECT_TRUE(e.starts_with("ошибка разбора C:/q/config.json: строка ")) << e;
    EXPECT_NE(e.find(c.what), std::string::npos) << e;
    if (!c.at.empty()) {
      EXPECT_NE(e.find(place_of_last(c.text, c.at)), std::string::npos) << e;
    }
    // Each message is one line, even when the faulty text holds a raw line break.
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
}

TEST(ParseConfig, PlacesCountCharactersNotBytes) {
  // ё is two bytes in UTF-8 but one character. The second key's quote is therefore character 10
  // but byte 11, and the message must say 10.
  const auto got = parse_config_text("{\"ё\": 1, \"ё\": 2}", "f");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ошибка разбора f: строка 1, столбец 10: ключ \"ё\" повторяется");
}

TEST(ParseConfig, LongOrOddTextsInMessagesStayOnOneShortLine) {
  // The value is 500 characters ending in an escaped line break, but the message quotes only its
  // first 40 characters plus an ellipsis. Column 14 is the value's opening quote, after
  // {"outbound": and a space.
  const std::string value(500, 'x');
  const auto got = parse_config_text(R"({"outbound": ")" + value + "\\n\"}", "f");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ошибка разбора f: строка 1, столбец 14: outbound: недопустимое значение \"" +
                             std::string(40, 'x') + "…\"; допустимы: socks5, trojan, vless");
}

TEST(ParseConfig, EarliestFaultInTheTextIsReported) {
  // Two faults: the rule lacks name and action, and outbound is invalid. The rule comes first in
  // the text, so it is reported at its brace in column 12, and of its missing keys, name is the
  // one named.
  const auto got = parse_config_text(R"({"rules": [{"match": {}}], "outbound": "x"})", "f");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("столбец 12: rules[0]: нет обязательного ключа \"name\""), std::string::npos)
      << got.error();
}

TEST(ParseConfig, DeepNestingIsHandled) {
  // 100000 nested arrays under an unknown key must parse and be skipped, leaving the defaults.
  const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto ok = parse_config_text(deep, "f");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, default_config());

  // The same nesting, never closed, must come back as a refusal.
  const auto broken = parse_config_text("{\"x\": " + std::string(100000, '['), "f");
  EXPECT_FALSE(broken);
}

TEST_F(ConfigFile, MissingFileIsCreatedWithTheDefaults) {
  // A missing file is written with the defaults, owner-only, as exactly config_to_text of them.
  // The second load then reads that file instead of creating it.
  const auto loaded = load_config(path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, default_config());
  ASSERT_TRUE(fs::exists(path()));
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read(), *config_to_text(default_config()));

  const auto again = load_config(path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, default_config());
}

TEST_F(ConfigFile, MissingFileThatCannotBeCreatedReportsTheSave) {
  // The parent folder does not exist, so the defaults cannot be written, and the default load mode
  // turns that into an error naming the path.
  const fs::path where = dir_ / "absent" / "config.json";
  const auto loaded = load_config(where);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("не записывается " + utf8_of(where) + ": ")) << loaded.error();
}

// Only a file that is not there gets the defaults. One whose status cannot
// be read (a loop of links; a folder this user may not enter) is reported,
// and stays as it was.
TEST_F(ConfigFile, AFileThatCannotBeLookedAtIsNeverReplacedByTheDefaults) {
  struct Case {
    const char* what;
    std::function<fs::path()> arrange;  // the config path
    bool needs_non_root;                // root enters any folder
  };
  // The link points at its own name, so looking at it fails. A folder with mode 0 denies entry to
  // everyone but root, so that case is skipped when running as root.
  const Case cases[] = {
      {"a link to itself",
       [&] {
         fs::create_symlink("config.json", path());
         return path();
       },
       false},
      {"in a folder without access",
       [&] {
         fs::create_directories(dir_ / "shut");
         std::ofstream(dir_ / "shut" / "config.json") << "{}";
         ::chmod((dir_ / "shut").c_str(), 0);
         return dir_ / "shut" / "config.json";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && ::geteuid() == 0) continue;
    const fs::path where = c.arrange();
    // Each load must fail with a read error naming the path instead of falling back to the
    // defaults.
    const auto loaded = load_config(where);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("не читается " + utf8_of(where) + ": ")) << loaded.error();
  }
  // The link is still the same link afterwards. The shut folder then gets its access back so
  // TearDown can remove it.
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(fs::read_symlink(path()), "config.json");
  ::chmod((dir_ / "shut").c_str(), 0700);
}

// The window without rights in a protected folder: nothing to write the
// defaults into, so they stay in memory.
TEST_F(ConfigFile, MissingFileThatCannotBeCreatedMayStayInMemory) {
  const fs::path where = dir_ / "absent" / "config.json";
  // With CreateIfAllowed, a failed creation yields the defaults held in memory, and no file
  // appears.
  const auto loaded = load_config(where, MissingFile::CreateIfAllowed);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, default_config());
  EXPECT_FALSE(fs::exists(where));

  // Where it can be written, it is, as ever.
  ASSERT_TRUE(load_config(path(), MissingFile::CreateIfAllowed));
  EXPECT_EQ(read(), *config_to_text(default_config()));
  // A file that is there but broken is still an error.
  write("{");
  // An existing file that fails to parse is an error in either mode.
  EXPECT_FALSE(load_config(path(), MissingFile::CreateIfAllowed));
}

TEST_F(ConfigFile, WritableWhereAFileCanBeMadeBesideIt) {
  // config_writable asks whether a file could be made in the file's folder, whether or not the
  // file exists yet.
  EXPECT_TRUE(config_writable(path()));  // no file yet
  write("{}");
  EXPECT_TRUE(config_writable(path()));
  EXPECT_EQ(read(), "{}") << "the check leaves the file alone";
  // The check leaves no probe file behind: the folder holds only config.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1) << "and nothing beside it";
  EXPECT_FALSE(config_writable(dir_ / "absent" / "config.json"));
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_FALSE(config_writable(path())) << "a folder in its place";
}

TEST_F(ConfigFile, RefusedFilesAreLeftByteForByte) {
  // Each refused text, loaded from the file, must give a parse error naming the shown path. The
  // file must stay as written and never be replaced by the defaults.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const auto loaded = load_config(path());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("ошибка разбора " + shown_path() + ": строка ")) << loaded.error();
    EXPECT_EQ(read(), c.text);
  }
}

TEST_F(ConfigFile, InvalidUtf8IsUnreadable) {
  // Each string contains bytes that are not valid UTF-8, inside a value or before the object. This
  // is reported as a read error, not a parse error, and the file is left as it was.
  for (const std::string bytes : {"{\"a\": \"\xFF\"}", "{\"a\": \"\xC0\xAF\"}", "\xFF{}", "{\"a\": \"\xED\xA0\x80\"}"}) {
    write(bytes);
    const auto loaded = load_config(path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "не читается " + shown_path() + ": текст не в кодировке UTF-8");
    EXPECT_EQ(read(), bytes);
  }
}

TEST_F(ConfigFile, DirectoryInPlaceOfTheFileIsUnreadable) {
  // A folder at the file's path can neither be read as the config nor replaced by a save.
  fs::create_directory(path());
  const auto loaded = load_config(path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("не читается " + shown_path() + ": ")) << loaded.error();

  const auto saved = save_config(default_config(), path());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("не записывается " + shown_path() + ": ")) << saved.error();
}

TEST_F(ConfigFile, SaveWritesTheExactText) {
  // Config{} instead of default_config(), so unset members keep their member defaults and the
  // rules are only the two below.
  Config c;
  c.outbound = OutboundKind::trojan;
  c.proxy.probe_target = "example.org:443";
  c.trojan = {.server = "t.example.net", .port = 8443, .password = "секрет", .sni = "cdn.example.net"};
  c.excluded_processes = {"a.exe"};
  c.rules = {Rule{.name = "Почта — \"через\" прокси\\",
                  .match = {.host = {"||mail.example.com"}, .port = {443, 993}},
                  .action = Action::proxy,
                  .outbound = OutboundKind::vless},
             Rule{.name = "Пусто", .enabled = false, .action = Action::block}};
  ASSERT_TRUE(save_config(c, path()));
  // The exact layout: two-space indent, a fixed key order, [] for an empty list and {} for an
  // empty match, enabled always written, non-ASCII kept as is, quotes and backslashes escaped, and
  // a final newline. Unset optional texts such as proxy username or vless spider_x are left out,
  // as is a rule's unset outbound.
  EXPECT_EQ(read(), R"json({
  "outbound": "trojan",
  "proxy": {
    "type": "socks5",
    "host": "127.0.0.1",
    "port": 0,
    "probe_target": "example.org:443",
    "auto_detect": true
  },
  "trojan": {
    "server": "t.example.net",
    "port": 8443,
    "password": "секрет",
    "sni": "cdn.example.net"
  },
  "vless": {
    "server": "",
    "port": 443,
    "uuid": "",
    "flow": "xtls-rprx-vision",
    "sni": "",
    "public_key": "",
    "short_id": "",
    "fingerprint": "chrome"
  },
  "default_action": "direct",
  "listen_port": 34567,
  "block_quic_for_proxied": true,
  "suppress_ipv6_for_proxied": true,
  "udp_through_tunnel": true,
  "on_proxy_down": "block",
  "autostart": true,
  "start_minimized": true,
  "manage_system_proxy": false,
  "excluded_processes": [
    "a.exe"
  ],
  "route_browsers": true,
  "browser_processes": [],
  "rules": [
    {
      "name": "Почта — \"через\" прокси\\",
      "enabled": true,
      "match": {
        "host": [
          "||mail.example.com"
        ],
        "port": [
          443,
          993
        ]
      },
      "action": "proxy",
      "outbound": "vless"
    },
    {
      "name": "Пусто",
      "enabled": false,
      "match": {},
      "action": "block"
    }
  ]
}
)json");
}

TEST_F(ConfigFile, SaveWritesOptionalValuesWhenSet) {
  ASSERT_TRUE(save_config(rich_config(), path()));
  const std::string text = read();
  // Each optional value appears once it is set. The password's quote, backslash and line break are
  // escaped, and an empty list is written inline as [].
  for (const char* key : {"\"username\": \"пользователь\"", "\"password\": \"p\\\"a\\\\ss\\n\"",
                          "\"spider_x\": \"/путь\"", "\"sni\": \"cdn.example.net\"", "\"outbound\": \"trojan\"",
                          "\"excluded_processes\": []", "\"process\": [", "\"ip\": ["})
    EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST_F(ConfigFile, RoundTrips) {
  // For each record, save then load must give the same record, and saving that record again must
  // give the same bytes.
  for (const Config& c : {default_config(), rich_config(), Config{}}) {
    ASSERT_TRUE(save_config(c, path()));
    const std::string first = read();
    const auto loaded = load_config(path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c);
    ASSERT_TRUE(save_config(*loaded, path()));
    EXPECT_EQ(read(), first);
  }
}

TEST_F(ConfigFile, HandWrittenFileSavesStably) {
  // A compact hand-written file with unknown keys: once it has been saved, loading and saving
  // again must change neither the record nor the bytes.
  write("{\"rules\":[{\"name\":\"r\",\"match\":{\"host\":[\"a\"]},\"action\":\"block\",\"x\":1}],\"unknown\":true}");
  const auto loaded = load_config(path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(save_config(*loaded, path()));
  const std::string once = read();
  const auto reloaded = load_config(path());
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(*reloaded, *loaded);
  ASSERT_TRUE(save_config(*reloaded, path()));
  EXPECT_EQ(read(), once);
}

TEST_F(ConfigFile, SaveReplacesTheWholeFileOwnerOnly) {
  // The old file is far longer than the new text, so no tail of it may remain after the save.
  write(std::string(100000, ' ') + "{}");
  // The old file can be read by group and others; the save must still leave it owner-only.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  ASSERT_TRUE(save_config(Config{}, path()));
  EXPECT_EQ(read(), *config_to_text(Config{}));
  EXPECT_EQ(mode(), 0600u);
}

// A save that the system stops half-way (here a file size limit, as a full
// disk would) reports the failure and leaves the previous file whole, with no
// stray file beside it.
TEST_F(ConfigFile, SaveCutShortLeavesThePreviousFileWhole) {
  ASSERT_TRUE(save_config(default_config(), path()));
  const std::string before = read();
  Config longer = default_config();
  longer.excluded_processes.assign(1000, "program-with-a-long-name.exe");

  // The size limit and the ignored signal are set in a child process so they never reach the test
  // process. The child reports its result only through its exit status.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
    // Soft and hard limits at half the old file's size, so the longer text cannot be written
    // whole.
    const rlimit half{before.size() / 2, before.size() / 2};
    ::setrlimit(RLIMIT_FSIZE, &half);
    const auto saved = save_config(longer, path());
    ::_exit(!saved && saved.error().starts_with("не записывается ") ? 0 : 1);
  }
  int status = 0;
  // Exit status 0 means the save failed with a write error, as required.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short save must report its failure";

  // The old file must keep its old bytes and still load, and no temporary file may remain beside
  // it.
  EXPECT_EQ(read(), before);
  const auto loaded = load_config(path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, default_config());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// The file is replaced, never rewritten in place: a reader that opened the
// old file keeps reading the old text whole.
TEST_F(ConfigFile, SaveReplacesTheFileInOneStep) {
  write("{}");
  // Opened before the save, this reader must still see the old two bytes afterwards.
  std::ifstream old_reader(path(), std::ios::binary);
  ASSERT_TRUE(save_config(default_config(), path()));
  std::ostringstream seen;
  seen << old_reader.rdbuf();
  EXPECT_EQ(seen.str(), "{}");
  // Meanwhile the path holds the new text, and nothing else is left in the folder.
  EXPECT_EQ(read(), *config_to_text(default_config()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(ConfigFile, SaveOfTextThatIsNotUtf8LeavesTheFileAlone) {
  write("{}");
  // Puts bytes that are not valid UTF-8 into a password, into a host pattern of the first preset
  // rule, or into spider_x.
  for (const auto& spoil : std::initializer_list<std::function<void(Config&)>>{
           [](Config& c) { c.proxy.password = std::string("a\xFF"); },
           [](Config& c) { c.rules[0].match.host.push_back("\xC3"); },
           [](Config& c) { c.vless.spider_x = "\xED\xA0\x80"; },
       }) {
    Config c = default_config();
    spoil(c);
    // The save fails while turning the record into text, before the file is touched.
    const auto saved = save_config(c, path());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "не удалось сериализовать конфиг: текст не в кодировке UTF-8");
    EXPECT_EQ(read(), "{}");
  }
}

TEST_F(ConfigFile, SaveOfAnEnumerationOutOfRangeFails) {
  write("{}");
  Config c = default_config();
  // The raw value kNoOutbound, cast to OutboundKind, has no name the file allows, so serialising
  // fails and the file stays as it was.
  c.rules[0].outbound = static_cast<OutboundKind>(kNoOutbound);
  const auto saved = save_config(c, path());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("не удалось сериализовать конфиг: ")) << saved.error();
  EXPECT_EQ(read(), "{}");
}

}  // namespace
