#include "platform/error_box.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

bool error_output_is_real() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  // A handle value inherited from a console the process is not attached to
  // names nothing: its type is unknown.
  return GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void show_error_box(std::string_view title, std::string_view text) {
  const std::wstring wide_title = wide::from_utf8(title);
  const std::wstring wide_text = wide::from_utf8(text);
  // No owner window: the box must come up in front even when no window of
  // ours ever opened (the elevated copy, a --tray start).
  MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace platform
