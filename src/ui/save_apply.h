#pragma once
// Putting the window's working copy into force, and the one-click rule that
// sends a site or an address into the tunnel. Both report in the status
// message.

#include <string_view>

namespace ui {

struct UiState;

// Commits the texts, replaces the running configuration with the working
// copy, recompiles the rules, takes over a changed proxy port (marking the
// outbound as not answering until the probe confirms it) and writes the file:
// "Сохранено, правила применены", or "Не сохранилось: {}" with the rules in
// force all the same.
void save_and_apply(UiState& ui);

// Adds "Добавлено вручную: {pattern}" for a site name or IPv4 address and
// saves: "Добавлено правило {}" (or the save's "Не сохранилось: {}" when the
// file could not be written), or "Правило {} уже есть" leaving everything as
// it was; a name the sites text cannot carry (a comma in it) adds nothing:
// "Имя {} не годится для правила".
void add_to_tunnel(UiState& ui, std::string_view site_or_address);

}  // namespace ui
