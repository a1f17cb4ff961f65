#pragma once
// Names the calling thread so that debuggers and system tools show it.

#include <string_view>

namespace platform {

// Best effort; a name the system will not take is left out. Linux keeps at
// most 15 bytes of it.
void name_current_thread(std::string_view name);

}  // namespace platform
