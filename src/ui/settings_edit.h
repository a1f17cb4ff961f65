#pragma once
// The settings page's edits of the working copy that are more than setting a
// field: applying a server link, the notes under the rows, and the autostart
// switch, which acts on the system at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config.h"
#include "result.h"

namespace ui {

struct UiState;
struct LinkMessage;
struct AutostartOutcome;

// Parses the link text. A Trojan link replaces `trojan`, a VLESS link
// `vless`, and sets `outbound` to its kind; then the text is cleared. On a
// refusal nothing changes and the message is the parser's.
LinkMessage apply_link(Config& config, std::string& link_text);

// Under the SOCKS5 address: "0 — не привязываться, искать каждый раз" for
// port 0, "сейчас работает {}" when another port is in use, else nothing.
std::optional<std::string> proxy_port_note(std::uint16_t configured, std::uint16_t in_use);

// "{server}:{port}  ·  маскировка под {sni}" once server, UUID, public key
// and disguise name are all set; nothing before.
std::optional<std::string> vless_summary(const VlessCfg& vless);

// What the autostart switch calls (the platform's own by default).
struct AutostartCalls {
  std::function<bool()> is_enabled;
  std::function<Result<void>()> enable;
  std::function<Result<void>()> disable;
};
AutostartCalls system_autostart();

// The switch turned to `wanted`: enable or disable (blocks while the system
// works), giving the status message "Автозапуск включён" / "Автозапуск
// выключен", or "Не получилось: {}" with the state from a fresh is_enabled.
AutostartOutcome autostart_change(bool wanted, const AutostartCalls& calls);

// Puts an outcome on screen: the switch and, after a change, the status
// message; the working copy's `autostart` follows a change (the file keeps
// its value until a save).
void show_autostart(UiState& ui, const AutostartOutcome& outcome);

// autostart_change and show_autostart in one step, on this thread.
void change_autostart(UiState& ui, bool wanted, const AutostartCalls& calls);

// The same off the window's thread: the read when the window opens, and a
// change of the switch. Neither starts while another call is under way
// (then false). The next frame shows the outcome with
// show_autostart_when_done.
bool start_autostart_read(UiState& ui, AutostartCalls calls);
bool start_autostart_change(UiState& ui, bool wanted, AutostartCalls calls);
void show_autostart_when_done(UiState& ui);

}  // namespace ui
