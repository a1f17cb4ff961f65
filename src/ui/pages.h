#pragma once
// One function per page: each draws its page under the banner and carries
// out its own clicks at the end of its drawing.

#include "ui/frame.h"
#include "ui/ui_state.h"

namespace ui {

void connections_page(UiState& ui, const Snapshot& snapshot);
void suggestions_page(UiState& ui, const Snapshot& snapshot);
void rules_page(UiState& ui, const Snapshot& snapshot);
void settings_page(UiState& ui, const Snapshot& snapshot);
void checks_page(UiState& ui, const Snapshot& snapshot);
void help_page(UiState& ui, const Snapshot& snapshot);
void updates_page(UiState& ui, const Snapshot& snapshot);

// A page whose body is still to come: its header and description only.
void header_only_page(UiState& ui, const Snapshot& snapshot);

}  // namespace ui
