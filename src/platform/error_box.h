#pragma once
// Where the error exit's text can reach a person. A GUI-subsystem program on
// Windows starts with no standard error unless its caller redirected it, so
// the text would be lost; there it is shown in a message box instead.

#include <string_view>

namespace platform {

// True when standard error leads to a console, file, pipe or device that
// someone may read (Windows: the handle is set and of a known file type;
// Linux: descriptor 2 is open).
bool error_output_is_real();

// A modal message box with `title`, `text` and the error icon; returns when
// the user has closed it. Windows only; elsewhere nothing is shown.
void show_error_box(std::string_view title, std::string_view text);

}  // namespace platform
