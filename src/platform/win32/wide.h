#pragma once
// UTF-8 <-> UTF-16 for the wide Windows API (win32 sources only).

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// Nothing when the text holds an unpaired surrogate.
inline std::optional<std::string> utf8_from_wide(std::wstring_view s) {
  if (s.empty()) return std::string();
  const int size = static_cast<int>(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), size, out.data(), n, nullptr, nullptr) != n)
    return std::nullopt;
  return out;
}

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring wide_from_utf8(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int size = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), size, out.data(), n);
  return out;
}

inline std::string system_error_text(DWORD code) {
  // FormatMessageW through the system category, which speaks UTF-8 here.
  std::string text;
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n > 0 && buffer != nullptr) {
    std::wstring_view w(buffer, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
      w.remove_suffix(1);
    text = utf8_from_wide(w).value_or("");
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "код " + std::to_string(code);
  return text;
}

}  // namespace platform::win32
