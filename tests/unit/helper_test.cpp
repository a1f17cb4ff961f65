/*
 * Tests the helper module's pieces that need no running process. write_run_config renders an exact
 * JSON run config from a VlessCfg and two local ports. wanted_settings gives the VlessCfg when the
 * outbound or any rule asks for vless and the required fields are set. find_executable_in,
 * listener_on, LineSplitter, OutputTail and run_config_folder are checked through their results on
 * files, TCP table rows, output chunks and environment variables.
 */
#include "helper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/peers.h"

// The helper's pure pieces: which settings start it, where its executable is
// looked for, the run configuration byte for byte, and how its output turns
// into lines.

namespace {

namespace fs = std::filesystem;

// Every field set, so the byte-for-byte test shows each optional key and the other tests clear one
// field at a time.
VlessCfg full_vless() {
  VlessCfg v;
  v.server = "vpn.example.com";
  v.port = 8443;
  v.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  v.flow = "xtls-rprx-vision";
  v.sni = "www.example.org";
  v.public_key = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
  v.short_id = "6ba85179e30d4fc2";
  v.fingerprint = "firefox";
  v.spider_x = "/path?x=1";
  return v;
}

TEST(HelperRunConfig, FullSettingsByteForByte) {
  EXPECT_EQ(helper::write_run_config(full_vless(), 20001, 20002),
            R"({"inbounds":[{"listen":"127.0.0.1","port":20001,"protocol":"socks",)"
            R"("settings":{"auth":"noauth","ip":"127.0.0.1","udp":true},"sniffing":{"enabled":false},"tag":"local"}],)"
            R"("log":{"loglevel":"warning"},)"
            R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":20002,)"
            R"("users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}]}]},)"
            R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"firefox",)"
            R"("publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","serverName":"www.example.org",)"
            R"("shortId":"6ba85179e30d4fc2","spiderX":"/path?x=1"},"security":"reality"},"tag":"server"}]})");
}

// Empty flow and spiderX drop their keys, an empty fingerprint becomes "chrome", and an empty
// shortId stays as an empty string. Quotes in the server name are escaped, and ports 1 and 65535
// check the range ends.
TEST(HelperRunConfig, EmptyOptionalFieldsAreLeftOutOrDefaulted) {
  VlessCfg v = full_vless();
  v.flow.clear();
  v.short_id.clear();
  v.fingerprint.clear();
  v.spider_x.clear();
  v.sni = "имя \"с\" кавычками";
  EXPECT_EQ(helper::write_run_config(v, 1, 65535),
            R"({"inbounds":[{"listen":"127.0.0.1","port":1,"protocol":"socks",)"
            R"("settings":{"auth":"noauth","ip":"127.0.0.1","udp":true},"sniffing":{"enabled":false},"tag":"local"}],)"
            R"("log":{"loglevel":"warning"},)"
            R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":65535,)"
            R"("users":[{"encryption":"none","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}]}]},)"
            R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome",)"
            R"("publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","serverName":"имя \"с\" кавычками",)"
            R"("shortId":""},"security":"reality"},"tag":"server"}]})");
}

// Settings are wanted when the outbound is vless or the single rule names vless, even if that rule
// is disabled. Server, uuid, public key and sni must be non-empty, while short id may be empty.
TEST(HelperWantedSettings, NeededByOutboundOrAnyRuleAndRunnableOnlyWhenComplete) {
  struct Case {
    const char* what;
    OutboundKind outbound;
    std::optional<OutboundKind> rule_outbound;
    bool rule_enabled;
    void (*spoil)(VlessCfg&);
    bool wanted;
  };
  const Case cases[] = {
      {"outbound vless", OutboundKind::vless, std::nullopt, true, nullptr, true},
      {"rule names vless", OutboundKind::socks5, OutboundKind::vless, true, nullptr, true},
      {"disabled rule names vless", OutboundKind::trojan, OutboundKind::vless, false, nullptr, true},
      {"nobody needs it", OutboundKind::socks5, OutboundKind::trojan, true, nullptr, false},
      {"no server", OutboundKind::vless, std::nullopt, true, [](VlessCfg& v) { v.server.clear(); }, false},
      {"no uuid", OutboundKind::vless, std::nullopt, true, [](VlessCfg& v) { v.uuid.clear(); }, false},
      {"no key", OutboundKind::vless, std::nullopt, true, [](VlessCfg& v) { v.public_key.clear(); }, false},
      {"no sni", OutboundKind::vless, std::nullopt, true, [](VlessCfg& v) { v.sni.clear(); }, false},
      {"no short id is fine", OutboundKind::vless, std::nullopt, true, [](VlessCfg& v) { v.short_id.clear(); }, true},
  };
  for (const Case& c : cases) {
    Config config;
    config.outbound = c.outbound;
    config.vless = full_vless();
    if (c.spoil) c.spoil(config.vless);
    Rule rule;
    rule.name = "r";
    rule.enabled = c.rule_enabled;
    rule.match.port = {443};
    rule.action = Action::proxy;
    rule.outbound = c.rule_outbound;
    config.rules.push_back(rule);
    // Copied before config is moved into the state, so the returned settings can be compared with
    // what went in.
    const VlessCfg expected = config.vless;
    auto state = SharedState::create(std::move(config));
    const auto wanted = helper::wanted_settings(*state);
    EXPECT_EQ(wanted.has_value(), c.wanted) << c.what;
    if (wanted) {
      EXPECT_EQ(*wanted, expected) << c.what;
    }
  }
}

// An empty folder gives nullopt, and a file beside the folder is found. A directory at the
// subfolder path is not taken for the program, while a file there is.
TEST(HelperExecutable, SubfolderFirstThenBesideAndNeverAFolder) {
  peers::TempDir dir;
  const fs::path sub = dir.path() / "xray" / helper::kExecutableName;
  const fs::path beside = dir.path() / helper::kExecutableName;
  EXPECT_EQ(helper::find_executable_in(dir.path()), std::nullopt);

  std::ofstream(beside) << "x";
  EXPECT_EQ(helper::find_executable_in(dir.path()), beside);
  fs::remove(beside);

  fs::create_directories(sub);  // a folder by that name is no program
  EXPECT_EQ(helper::find_executable_in(dir.path()), std::nullopt);
  fs::remove(sub);
  std::ofstream(sub) << "x";
  EXPECT_EQ(helper::find_executable_in(dir.path()), sub);

  // Where the names allow both (Windows: xray\xray.exe and xray.exe), the subfolder wins.
  if (beside != dir.path() / "xray") {
    std::ofstream(beside) << "x";
    EXPECT_EQ(helper::find_executable_in(dir.path()), sub);
  }
}

// Feeds the chunks in order and then calls finish, so a last line without a newline is delivered
// too, as "third" below shows.
std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
  helper::LineSplitter splitter;
  std::vector<std::string> lines;
  const auto take = [&](std::string line) { lines.push_back(std::move(line)); };
  for (const auto& chunk : chunks) splitter.feed(chunk, take);
  splitter.finish(take);
  return lines;
}

// Ready means the helper's own process listens: another program that took
// the port first would get the VLESS-routed traffic.
TEST(HelperListener, OnlyTheHelpersOwnListeningRowMakesItReady) {
  constexpr std::uint32_t kPid = 4242;
  constexpr std::uint16_t kPort = 30123;
  constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as the table stores it
  const auto row = [](std::uint32_t state, std::uint32_t addr, std::uint16_t port, std::uint32_t pid) {
    TcpRow r;
    r.state = state;
    r.local_addr = addr;
    r.local_port = port;
    r.pid = pid;
    return r;
  };
  const std::uint32_t listen = tcptable::kStateListen;
  struct Case {
    const char* what;
    std::vector<TcpRow> rows;
    helper::Listener expected;
  };
  // Any listening row for the port with pid kPid gives Helper, even beside a foreign listener; a
  // foreign listener alone on loopback gives Other; a row in another state, for another port, on
  // address 0x0100000A or an empty table gives Unlisted.
  const Case cases[] = {
      {"its own row on loopback", {row(listen, kLoopback, kPort, kPid)}, helper::Listener::Helper},
      {"its own row on every address", {row(listen, 0, kPort, kPid)}, helper::Listener::Helper},
      {"another process took the port", {row(listen, kLoopback, kPort, 777)}, helper::Listener::Other},
      {"another process beside its own", {row(listen, kLoopback, kPort, 777), row(listen, kLoopback, kPort, kPid)},
       helper::Listener::Helper},
      {"no row for the port", {row(listen, kLoopback, kPort + 1, kPid)}, helper::Listener::Unlisted},
      {"a connection, not a listener", {row(listen + 1, kLoopback, kPort, kPid)}, helper::Listener::Unlisted},
      {"a listener on another address", {row(listen, 0x0100000A, kPort, 777)}, helper::Listener::Unlisted},
      {"an empty table", {}, helper::Listener::Unlisted},
  };
  for (const Case& c : cases) EXPECT_EQ(helper::listener_on(c.rows, kPid, kPort), c.expected) << c.what;
}

TEST(HelperOutput, LinesAreTrimmedAndEmptyOnesSkipped) {
  // A line split across chunks ("sec" + "ond") is joined. "\r", spaces and tabs at either end are
  // trimmed, and lines left empty are dropped.
  EXPECT_EQ(split_all({"  first\r\n\r\n", "sec", "ond  \n\t\nthird"}),
            (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(split_all({"\n\n \r\n"}), std::vector<std::string>{});
  EXPECT_EQ(split_all({"ошибка: ", "порт занят\n"}), std::vector<std::string>{"ошибка: порт занят"});
}

// The pipe is read to its end: a bad line is taken with its bad bytes
// replaced, and the lines after it still count.
TEST(HelperOutput, AnInvalidLineIsTakenMendedAndTheReadingGoesOn) {
  // Each invalid byte becomes its own U+FFFD, so "\xff\xfe" gives two.
  EXPECT_EQ(split_all({"good\nbad \xff\xfe\nstill read\n"}),
            (std::vector<std::string>{"good", "bad \uFFFD\uFFFD", "still read"}));
  // A lead byte cut off by the newline becomes U+FFFD, while a sequence split across chunks is
  // joined and decoded, as the second line shows.
  EXPECT_EQ(split_all({"half \xd0", "\n\xd0\x9f\xd1", "\x80\xd0\xb8\n"}),
            (std::vector<std::string>{"half \uFFFD", "При"}));
}

TEST(HelperOutput, TailKeepsTheLastTwelveLines) {
  helper::OutputTail tail;
  EXPECT_EQ(tail.tail_text(), "");
  tail.add("one");
  EXPECT_EQ(tail.tail_text(), ": one");
  for (int i = 2; i <= 14; ++i) tail.add("line " + std::to_string(i));
  const auto lines = tail.lines();
  ASSERT_EQ(lines.size(), helper::kOutputLines);
  EXPECT_EQ(lines.front(), "line 3");
  EXPECT_EQ(lines.back(), "line 14");
  EXPECT_EQ(tail.tail_text().substr(0, 18), ": line 3 | line 4 ");
}

// Prefers an absolute XDG_RUNTIME_DIR, then XDG_STATE_HOME, then HOME/.local/state, each with the
// program's own subfolder appended; with none of them set it returns an error.
TEST(HelperRunConfigFolder, UsesTheUsersOwnFolders) {
  const auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto runtime = keep("XDG_RUNTIME_DIR");
  const auto state = keep("XDG_STATE_HOME");
  const auto home = keep("HOME");
  // The original values saved above are put back at the end, so later tests see the environment
  // they started with.
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };

  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  setenv("XDG_STATE_HOME", "/home/u/.state", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*helper::run_config_folder(), fs::path("/run/user/1000/quillmesh"));
  setenv("XDG_RUNTIME_DIR", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(*helper::run_config_folder(), fs::path("/home/u/.state/quillmesh"));
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(*helper::run_config_folder(), fs::path("/home/u/.local/state/quillmesh"));
  unsetenv("HOME");
  EXPECT_FALSE(helper::run_config_folder().ok());

  restore("XDG_RUNTIME_DIR", runtime);
  restore("XDG_STATE_HOME", state);
  restore("HOME", home);
}

}  // namespace
