#pragma once
// Which executable a process runs.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Full path of the executable image of process `pid`, as the system reports
// it, in UTF-8; nothing when the process cannot be opened or queried.
// Windows: OpenProcess + QueryFullProcessImageNameW; Linux: /proc/<pid>/exe.
std::optional<std::string> process_image_path(std::uint32_t pid);

}  // namespace platform
