#pragma once
// The settings record and its file, config.json beside the executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

enum class OutboundKind : std::uint8_t { socks5 = 0, trojan = 1, vless = 2 };
enum class Action : std::uint8_t { proxy = 0, direct = 1, block = 2 };
enum class OnProxyDown : std::uint8_t { block = 0, direct = 1 };

// A rule's optional outbound travels as one byte; this value means none.
inline constexpr std::uint8_t kNoOutbound = 255;

struct ProxyCfg {
  std::string type = "socks5";
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: look for a local proxy at every start
  std::string probe_target;
  bool auto_detect = true;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const ProxyCfg&) const = default;
};

struct TrojanCfg {
  std::string server;
  std::uint16_t port = 443;
  std::string password;
  std::optional<std::string> sni;
  bool operator==(const TrojanCfg&) const = default;
};

struct VlessCfg {
  std::string server;
  std::uint16_t port = 443;
  std::string uuid;
  std::string flow = "xtls-rprx-vision";
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string fingerprint = "chrome";
  std::string spider_x;
  bool operator==(const VlessCfg&) const = default;
};

struct Match {
  std::vector<std::string> process;
  std::vector<std::string> host;
  std::vector<std::string> ip;
  std::vector<std::uint16_t> port;
  bool operator==(const Match&) const = default;
};

struct Rule {
  std::string name;
  bool enabled = true;
  Match match;
  Action action = Action::direct;
  std::optional<OutboundKind> outbound;
  bool operator==(const Rule&) const = default;
};

struct Config {
  OutboundKind outbound = OutboundKind::socks5;
  ProxyCfg proxy;
  TrojanCfg trojan;
  VlessCfg vless;
  Action default_action = Action::direct;
  std::uint16_t listen_port = 34567;
  bool block_quic_for_proxied = true;
  bool suppress_ipv6_for_proxied = true;
  bool udp_through_tunnel = true;
  OnProxyDown on_proxy_down = OnProxyDown::block;
  bool autostart = true;
  bool start_minimized = true;
  bool manage_system_proxy = false;
  std::vector<std::string> excluded_processes;
  bool route_browsers = true;
  std::vector<std::string> browser_processes;
  std::vector<Rule> rules;
  bool operator==(const Config&) const = default;
};

// The public host the proxy check tries to reach, "host:443".
extern const char* const kDefaultProbeTarget;

// The defaults with the five preset rules.
Config default_config();

// config.json beside the executable (bare "config.json" when that is unknown).
std::filesystem::path config_path();

// What load_config does about a missing file.
enum class MissingFile {
  Create,           // made from the defaults; a failure to write it is the result
  CreateIfAllowed,  // made when it can be; else the defaults live in memory only
};

// Reads the file; a missing file is created from the defaults. A file that
// does not parse is never touched.
Result<Config> load_config(const std::filesystem::path& path, MissingFile missing = MissingFile::Create);

// True when this process may read and replace the file as save_config does:
// a new file can be made in its folder and removed again, and an existing
// file opened for reading and writing. False in a folder that needs rights
// this process does not have (Program Files, /opt).
bool config_writable(const std::filesystem::path& path);

// Writes the whole file in one go, owner-only where the platform allows.
Result<void> save_config(const Config& config, const std::filesystem::path& path);

// The file's text as a record; `path` only names the file in messages
// ("ошибка разбора {path}: строка L, столбец C: ..."). Takes any bytes.
Result<Config> parse_config_text(std::string_view text, std::string_view path);

// The record as the file's text: two-space indentation, keys in fixed order.
Result<std::string> config_to_text(const Config& config);

// Lower-case names as the file stores them.
const char* to_string(OutboundKind kind);
const char* to_string(Action action);
const char* to_string(OnProxyDown on_down);
