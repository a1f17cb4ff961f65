/*
 * Shows no box; stderr counts as real when descriptor 2 is open.
 */
#include "platform/error_box.h"

#include <fcntl.h>

namespace platform {

bool error_output_is_real() { return ::fcntl(2, F_GETFD) != -1; }

void show_error_box(std::string_view, std::string_view) {}

}  // namespace platform
