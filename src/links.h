#pragma once
// Server links a user copies from a VPN provider: "vless://" (VLESS + Reality
// through the helper) and "trojan://" (the Trojan tunnel) turned into tunnel
// settings. Only what the program can actually carry is accepted; every
// refusal is one Russian sentence that says what is wrong with the link and
// never repeats the UUID or the password.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config.h"
#include "result.h"

namespace links {

// The one VLESS flow we carry. Real xray refuses UDP to port 443 with it.
inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

struct VlessLink {
  VlessCfg settings;
  std::optional<std::string> name;  // the decoded "#" part; callers do not store it
};

struct TrojanLink {
  TrojanCfg settings;
  std::optional<std::string> name;
};

// The link's settings, or one Russian sentence saying what is wrong with it.
using Parsed = std::variant<VlessLink, TrojanLink, Failure>;

// Pure: takes any text, including what chat and mail programs wrap around a
// pasted link (white space, "<>", markdown).
Parsed parse(std::string_view text);

}  // namespace links
