#pragma once
// The running program's own process id.

#include <cstdint>

namespace platform {

std::uint32_t current_process_id();

}  // namespace platform
